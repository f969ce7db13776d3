// Desktop notifications. Callers post through the package's sender, which
// the desktop shell replaces with the real one at start-up; until then (and
// in tests) posting does nothing.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace larkspur::notify {

// Shows one notification with a title and a body. Callers ignore the error.
using Sender =
    std::function<base::Status(const std::string& title, const std::string& body)>;

// Posts through the current sender.
base::Status Send(const std::string& title, const std::string& body);

// Replaces the sender and returns the previous one. An empty sender restores
// the no-op default.
Sender SetSender(Sender sender);

}  // namespace larkspur::notify
