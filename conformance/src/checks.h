// The check groups and what they share while run() goes through them.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aiservice_conformance/conformance.h"
#include "golden_corpus.h"
#include "link.h"

namespace aiservice_conformance::internal {

// A listener served by this process; counts the messages it receives.
class KitListener : public aidl_ai::BnAiServiceListener {
 public:
  ndk::ScopedAStatus onMessage(const std::string& message) override;
  std::atomic<int> messages{0};
};

struct ConcurrencyState;  // process_checks.cpp

// What a group sent of one method: counts, and a few of its requests to send again when the
// group leaves descriptors open (accepted ones first: what a service keeps, it keeps for those).
struct SentRequests {
  struct Sample {
    Image image;
    binder_status_t expected = STATUS_OK;
  };
  int sent = 0;
  int accepted = 0;
  std::vector<Sample> accepted_samples;
  std::vector<Sample> refused_samples;
};

// The state of one run.
struct Context {
  // `ownConnection`: see Link.
  explicit Context(const Options& o, bool ownConnection = false)
      : options(o), link(o, ownConnection) {}
  const Options& options;
  Link link;
  // A served listener and a local binder of an unrelated class, for requests that carry binders.
  std::shared_ptr<KitListener> listener;
  ndk::SpAIBinder unrelated;
  // Set once the service has died or stopped answering for good: the check that saw it.
  std::string lostIn;
  // Set when a request left the service not answering; later requests of the check are not sent.
  bool serviceLost = false;
  // robustness: what the fuzzing run found, for its second check.
  bool fuzzed = false;
  Result fuzzStatuses;
  // The directory that saved requests go to, once one was saved.
  std::string saveDirectory;
  // The service's descriptors when the current group began; -1 when they cannot be read.
  int groupDescriptors = -1;
  // The current group's requests by code (sendExpecting, the fuzzing run and noteSent record
  // them), while `recording`.
  std::map<uint32_t, SentRequests> groupSent;
  bool recording = true;
  // Records a request of the group; `image` may be null for a call made through the proxy (then
  // it is counted, not kept). Requests that carry binders are counted only: their binders may not
  // outlive the check.
  void noteSent(uint32_t code, const Image* image, binder_status_t expected, bool accepted);
  // concurrency-and-death: the baseline and the client processes that call with the threads.
  std::shared_ptr<ConcurrencyState> concurrency;
};

using CheckFunction = void (*)(Context&, Result&);

struct CheckEntry {
  const char* name;
  const char* what;
  CheckFunction run;
};

struct GroupEntry {
  const char* name;
  const char* description;
  std::vector<CheckEntry> checks;
};

void pass(Result& r, const std::string& detail);
void fail(Result& r, const std::string& detail);
void skip(Result& r, const std::string& why);

// Sends `image` and checks its answer: when `expected` is not STATUS_OK, exactly that transport
// status; otherwise an answer with a well-formed reply (what accepted requests made is given
// back: handles released, buffers returned). Then checks that the service still answers. Empty
// when all held, else what did not. `values` receives the reply.
std::string sendExpecting(Context& ctx, const Image& image, binder_status_t expected,
                          ReplyValues* values = nullptr);
// A local binder of a class no one serves, for requests that carry "another object".
ndk::SpAIBinder makeUnrelatedBinder();
// The request of a golden-corpus case: its words, descriptors (duplicates of the link's memfd)
// and binders (the service itself, the kit's listener, or an unrelated local binder). The
// binders must outlive the image's sends.
Image imageFromCase(Context& ctx, const golden::Case& c);
// Gives back what an accepted request handed out (a handle, a buffer).
void giveBack(Context& ctx, const Image& image, const ReplyValues& values);

// What sendExpecting returns for a request it did not send because the service was lost.
inline const std::string kNotSent = "\x01not sent";

// Collects the problems of a check made of many requests.
struct Tally {
  int requests = 0;
  int failed = 0;
  int notSent = 0;
  std::string first;
  void add(const std::string& problem) {
    if (problem == kNotSent) {
      ++notSent;
      return;
    }
    ++requests;
    if (problem.empty()) return;
    if (failed++ == 0) first = problem;
  }
  void finish(Result& r, const std::string& passText) const;
};

// The check that ends every group that does not measure descriptors itself: the service's
// descriptors are back to their count at the group's start.
void checkDescriptorsReturned(Context& ctx, Result& r);
// The service's settled descriptor count now, or -1 when it cannot be read.
int groupStartDescriptors(Context& ctx);

std::vector<GroupEntry> identityAndWireGroups();
std::vector<GroupEntry> processGroups();  // descriptors, listeners, concurrency-and-death
std::vector<GroupEntry> robustnessGroups();
std::vector<GroupEntry> profileGroups();

// The golden corpus cases that this kit sends (service layer), compiled in.
struct CorpusFile {
  const char* name;
  const char* text;
};
const std::vector<CorpusFile>& corpusFiles();

}  // namespace aiservice_conformance::internal
