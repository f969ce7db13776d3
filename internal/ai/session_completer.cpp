// The completer on the cloud session: kept apart from the parser so that
// the parser builds (and is fuzzed) without the HTTP client.
#include "internal/ai/ai.h"
#include "internal/api/session.h"

namespace larkspur::ai {

// ---- completers --------------------------------------------------------------------------

namespace {

// Adapts the session to both completer interfaces by forwarding each call unchanged; it holds only
// a reference, so the session must outlive every copy of the returned pointer.
class GatewayCompleter : public Completer, public jsonCompleter {
 public:
  explicit GatewayCompleter(api::Session& s) : s_(s) {}
  base::Result<std::string> Complete(std::stop_token stop, std::string_view token,
                                     std::string_view model,
                                     const std::vector<std::string>& providers,
                                     std::string_view prompt, int64_t max_tokens,
                                     double temperature) override {
    // Cancellation, token, model, provider list, prompt and sampling settings all pass through to
    // the session as given.
    return s_.Complete(stop, token, model, providers, prompt, max_tokens, temperature);
  }
  base::Result<std::string> CompleteJSON(std::stop_token stop, std::string_view token,
                                         std::string_view model,
                                         const std::vector<std::string>& providers,
                                         std::string_view system, std::string_view prompt,
                                         int64_t max_tokens, double temperature) override {
    // The JSON variant differs only in also passing the system text.
    return s_.CompleteJSON(stop, token, model, providers, system, prompt, max_tokens,
                           temperature);
  }

 private:
  // Borrowed, not owned.
  api::Session& s_;
};

}  // namespace

// The session is borrowed, not copied; the completer is handed out through its Completer base.
std::shared_ptr<Completer> SessionCompleter(api::Session& session) {
  return std::make_shared<GatewayCompleter>(session);
}

}  // namespace larkspur::ai
