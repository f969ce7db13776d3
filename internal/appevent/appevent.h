// Named events between the native side and the interface. Native code emits
// through Emit; whatever carries events to the page (the desktop shell, the
// browser transport) attaches a sink. Nothing happens while no sink is
// attached. Events sent by the page arrive through Deliver and reach the
// native listeners registered with On.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace larkspur::appevent {

using Json = nlohmann::ordered_json;
using Sink = std::function<void(const std::string& name, const Json& data)>;
using Listener = std::function<void(const Json& data)>;

// Attaches a sink that receives every emitted event; returns its handle.
int Attach(Sink sink);
void Detach(int handle);

// Sends an event to every attached sink, on the calling thread.
void Emit(std::string_view name, const Json& data = nullptr);

// Registers a native listener for events that come from the page.
int On(std::string name, Listener listener);
void Off(int handle);

// Hands an event from the page to the native listeners of its name.
void Deliver(std::string_view name, const Json& data);

}  // namespace larkspur::appevent
