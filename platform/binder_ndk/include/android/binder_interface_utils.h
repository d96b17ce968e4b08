// The C++ base classes of interface objects: shared ownership (SharedRefBase), the common
// interface base (ICInterface) with the class functions that bind a served object to its binder
// (ICInterfaceData), the served-object base (BnCInterface) and the proxy base (BpCInterface).
//
// Interface objects are always owned through std::shared_ptr made by SharedRefBase::make. A served
// object's binder holds a shared reference to the object (in its user data); the object holds only
// a weak reference to its binder.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <binder_host/log.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <utility>

namespace ndk {

// Base of objects owned through std::shared_ptr. Create them with make<T>(...) only; ref<T>() then
// gives a new shared reference from inside the object.
class SharedRefBase {
 public:
  SharedRefBase() = default;
  virtual ~SharedRefBase() = default;
  SharedRefBase(const SharedRefBase&) = delete;
  SharedRefBase& operator=(const SharedRefBase&) = delete;

  // A shared reference to this object. Aborts when the object was not made by make(): there is
  // no owner to share with, and that misuse cannot be reported otherwise.
  template <class T>
  std::shared_ptr<T> ref() {
    std::shared_ptr<SharedRefBase> self = self_.lock();
    if (self == nullptr) {
      binder_host::log(binder_host::LogLevel::kError,
                       "SharedRefBase::ref: object not owned by a shared_ptr from make()");
      abort();
    }
    return std::static_pointer_cast<T>(self);
  }
  template <class T>
  std::shared_ptr<const T> ref() const {
    std::shared_ptr<const SharedRefBase> self = self_.lock();
    if (self == nullptr) {
      binder_host::log(binder_host::LogLevel::kError,
                       "SharedRefBase::ref: object not owned by a shared_ptr from make()");
      abort();
    }
    return std::static_pointer_cast<const T>(self);
  }

  // Makes an object of T with shared ownership.
  template <class T, class... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    std::shared_ptr<T> object(new T(std::forward<Args>(args)...));
    static_cast<SharedRefBase*>(object.get())->self_ = object;
    return object;
  }

 private:
  std::weak_ptr<SharedRefBase> self_;
};

// Base of every interface object, served or proxy.
class ICInterface : public SharedRefBase {
 public:
  ICInterface() = default;
  ~ICInterface() override = default;

  // The binder that stands for this object (null for an object with none).
  virtual SpAIBinder asBinder() = 0;
  virtual bool isRemote() = 0;
  // Writes a description of the object to `fd`. The default writes nothing.
  virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
    return STATUS_OK;
  }
  // Runs a shell command on the object. The default does nothing.
  virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                             const char** /*argv*/, uint32_t /*argc*/) {
    return STATUS_OK;
  }

  // The class functions that tie a served object to its binders: pass onCreate and onDestroy to
  // AIBinder_Class_define, onDump and handleShellCommand to the class setters. A binder's user
  // data is an ICInterfaceData holding a shared reference to the object.
  class ICInterfaceData {
   public:
    std::shared_ptr<ICInterface> interface;

    // The object served by `binder`; null for a null binder, a remote binder or missing data.
    static std::shared_ptr<ICInterface> getInterface(AIBinder* binder) {
      if (binder == nullptr) return nullptr;
      auto* data = static_cast<ICInterfaceData*>(AIBinder_getUserData(binder));
      if (data == nullptr) return nullptr;
      return data->interface;
    }
    // `args` is the ICInterface made by SharedRefBase::make that is being given a binder.
    static void* onCreate(void* args) {
      auto* object = static_cast<ICInterface*>(args);
      return new ICInterfaceData{object->ref<ICInterface>()};
    }
    static void onDestroy(void* userData) { delete static_cast<ICInterfaceData*>(userData); }
    // STATUS_DEAD_OBJECT when the binder, its user data or the object is missing.
    static binder_status_t onDump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
      std::shared_ptr<ICInterface> object = getInterface(binder);
      if (object == nullptr) return STATUS_DEAD_OBJECT;
      return object->dump(fd, args, numArgs);
    }
    static binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err,
                                              const char** argv, uint32_t argc) {
      std::shared_ptr<ICInterface> object = getInterface(binder);
      if (object == nullptr) return STATUS_DEAD_OBJECT;
      return object->handleShellCommand(in, out, err, argv, argc);
    }
  };
};

// Base of served objects. The binder is made by createBinder() at the first asBinder() and kept
// weakly, so a later asBinder() returns the same binder while it lives and a new one after.
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
 public:
  BnCInterface() = default;
  ~BnCInterface() override = default;

  SpAIBinder asBinder() override final {
    std::lock_guard<std::mutex> lock(mutex_);
    SpAIBinder binder = weakBinder_.promote();
    if (binder.get() == nullptr) {
      binder = createBinder();
      weakBinder_.reset(AIBinder_Weak_new(binder.get()));
    }
    return binder;
  }
  bool isRemote() override final { return false; }

 protected:
  // A new local binder whose user data holds this object. Called with the mutex held.
  virtual SpAIBinder createBinder() = 0;

 private:
  std::mutex mutex_;
  ScopedAIBinder_Weak weakBinder_;
};

// Base of proxies: holds the remote binder for the proxy's life.
template <typename INTERFACE>
class BpCInterface : public INTERFACE {
 public:
  explicit BpCInterface(const SpAIBinder& binder) : binder_(binder) {}
  ~BpCInterface() override = default;

  SpAIBinder asBinder() override final { return binder_; }
  bool isRemote() override final { return AIBinder_isRemote(binder_.get()); }
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
    return AIBinder_dump(asBinder().get(), fd, args, numArgs);
  }

 private:
  SpAIBinder binder_;
};

}  // namespace ndk
