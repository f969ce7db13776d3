#include "internal/notify/notify.h"

#include <mutex>

namespace larkspur::notify {
namespace {

base::Status NoopSender(const std::string&, const std::string&) { return base::Ok(); }

std::mutex g_mu;
Sender& Current() {
  static Sender sender = NoopSender;
  return sender;
}

}  // namespace

base::Status Send(const std::string& title, const std::string& body) {
  Sender sender;
  {
    std::lock_guard lock(g_mu);
    sender = Current();
  }
  // The sender may block (it talks to the desktop), so it runs outside the lock.
  return sender(title, body);
}

Sender SetSender(Sender sender) {
  std::lock_guard lock(g_mu);
  Sender old = std::move(Current());
  Current() = sender ? std::move(sender) : Sender(NoopSender);
  return old;
}

}  // namespace larkspur::notify
