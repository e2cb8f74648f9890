// The instances alive in this process, so that a pointer an importer passes
// is checked before it is used: a freed or foreign pointer is an error, not
// a crash.
#ifndef KVO_FMU_INSTANCE_REGISTRY_H
#define KVO_FMU_INSTANCE_REGISTRY_H

#include <atomic>
#include <memory>
#include <set>

#include "gsi_instance.h"
#include "spin_lock.h"

namespace kvo::fmu {

class InstanceRegistry {
public:
    static InstanceRegistry& Get() {
        static InstanceRegistry* registry = new InstanceRegistry;  // never destroyed: importers may free late
        return *registry;
    }
    void* Add(std::unique_ptr<Instance> instance) {
        const SpinLock lock(busy_);
        return *live_.insert(instance.release()).first;
    }
    // The instance behind handle, or null when it is not a live one.
    Instance* Find(void* handle) {
        const SpinLock lock(busy_);
        const auto it = live_.find(static_cast<Instance*>(handle));
        return it == live_.end() ? nullptr : *it;
    }
    void Remove(void* handle) {
        Instance* instance = nullptr;
        {
            const SpinLock lock(busy_);
            const auto it = live_.find(static_cast<Instance*>(handle));
            if (it == live_.end()) return;
            instance = *it;
            live_.erase(it);
        }
        delete instance;  // NOLINT(cppcoreguidelines-owning-memory): the registry owns what Add released
    }

private:
    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    std::set<Instance*> live_;
};

}  // namespace kvo::fmu

#endif  // KVO_FMU_INSTANCE_REGISTRY_H
