#include "aiservice_testing/fake_ai_service.h"

#include <sys/mman.h>
#include <unistd.h>

#include "reference_service.h"

namespace aiservice_testing {

FakeAiService::FakeAiService()
    : service_(ndk::SharedRefBase::make<aiservice_example::ReferenceService>()) {}

FakeAiService::~FakeAiService() { service_->shutdown(); }

std::shared_ptr<::aidl::vendor::velra::hardware::aiservice::IAiService> FakeAiService::service()
    const {
  return service_;
}

size_t FakeAiService::handles() const { return service_->handleCount(); }
size_t FakeAiService::buffers() const { return service_->bufferCount(); }
size_t FakeAiService::listeners() const { return service_->listenerCount(); }

std::string FakeAiService::dump() const {
  const int fd = memfd_create("aiservice-fake-dump", MFD_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  if (service_->dump(fd, nullptr, 0) == STATUS_OK && lseek(fd, 0, SEEK_SET) == 0) {
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;) {
      text.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return text;
}

}  // namespace aiservice_testing
