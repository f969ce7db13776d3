/*
 * Keeps one process-wide registry of outgoing sinks and incoming listeners under a single mutex,
 * with handles drawn from one shared counter. Emit and Deliver copy the callbacks they need while
 * holding the lock and call them after releasing it, so a callback may attach, detach, register or
 * unregister without deadlocking.
 */
#include "internal/appevent/appevent.h"

#include <map>
#include <mutex>
#include <vector>

namespace larkspur::appevent {
namespace {

struct Registry {
  std::mutex mu;
  // Sinks and listeners take their handles from this one counter, so a handle is unique across
  // both maps; handles start at 1.
  int next = 1;
  std::map<int, Sink> sinks;
  std::map<int, std::pair<std::string, Listener>> listeners;
};

// A function-local static, built on first use, so no caller depends on the order in which globals
// are initialised.
Registry& R() {
  static Registry r;
  return r;
}

}  // namespace

int Attach(Sink sink) {
  std::lock_guard lock(R().mu);
  int h = R().next++;
  R().sinks.emplace(h, std::move(sink));
  return h;
}

void Detach(int handle) {
  std::lock_guard lock(R().mu);
  R().sinks.erase(handle);
}

void Emit(std::string_view name, const Json& data) {
  std::vector<Sink> sinks;
  {
    std::lock_guard lock(R().mu);
    for (auto& [h, s] : R().sinks) sinks.push_back(s);
  }
  // Sinks run outside the lock so that one may attach or detach another.
  const std::string n(name);
  for (const Sink& s : sinks) s(n, data);
}

int On(std::string name, Listener listener) {
  std::lock_guard lock(R().mu);
  int h = R().next++;
  R().listeners.emplace(h, std::make_pair(std::move(name), std::move(listener)));
  return h;
}

void Off(int handle) {
  std::lock_guard lock(R().mu);
  R().listeners.erase(handle);
}

void Deliver(std::string_view name, const Json& data) {
  std::vector<Listener> matched;
  {
    std::lock_guard lock(R().mu);
    // Names must match exactly; a listener for "pet:ready" never sees "pet:click".
    for (auto& [h, entry] : R().listeners) {
      if (entry.first == name) matched.push_back(entry.second);
    }
  }
  for (const Listener& l : matched) l(data);
}

}  // namespace larkspur::appevent
