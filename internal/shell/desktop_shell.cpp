#include "internal/shell/desktop_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/appevent/appevent.h"
#include "internal/base/log.h"
#include "internal/shell/jsonstream.h"
#include "internal/shell/wirejson.h"
#include "internal/webui/webui.h"

namespace larkspur::shell {

std::string PageURL(const std::string& path) {
  std::string p = path.empty() ? "/" : path;
  if (!p.starts_with("/")) p = "/" + p;
  return std::string(kScheme) + "://app" + p;
}

namespace {

bool Overlaps(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
         b.y < a.y + a.height;
}

bool Inside(const Rect& r, const Rect& area) {
  return r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
         r.y + r.height <= area.y + area.height;
}

}  // namespace

Rect PlaceAway(const Rect& work, const Rect& avoid, int width, int height,
               const std::optional<Rect>& saved, int margin) {
  if (saved) {
    Rect r{saved->x, saved->y, width, height};
    if (Inside(r, work) && !Overlaps(r, avoid)) return r;
  }
  const int left = work.x + margin, top = work.y + margin;
  const int right = work.x + work.width - margin - width;
  const int bottom = work.y + work.height - margin - height;
  // Bottom right first: where nothing of a centred window usually is.
  const Rect corners[] = {{right, bottom, width, height},
                          {left, bottom, width, height},
                          {right, top, width, height},
                          {left, top, width, height}};
  auto distance = [&](const Rect& r) {
    long dx = (r.x + r.width / 2) - (avoid.x + avoid.width / 2);
    long dy = (r.y + r.height / 2) - (avoid.y + avoid.height / 2);
    return dx * dx + dy * dy;
  };
  const Rect* best = nullptr;
  for (const Rect& c : corners) {
    if (Overlaps(c, avoid)) continue;
    if (best == nullptr || distance(c) > distance(*best)) best = &c;
  }
  if (best != nullptr) return *best;
  // The window reaches every corner: the one it covers least.
  auto covered = [&](const Rect& r) {
    long w = std::min(r.x + r.width, avoid.x + avoid.width) - std::max(r.x, avoid.x);
    long h = std::min(r.y + r.height, avoid.y + avoid.height) - std::max(r.y, avoid.y);
    return std::max(0L, w) * std::max(0L, h);
  };
  best = &corners[0];
  for (const Rect& c : corners) {
    if (covered(c) < covered(*best)) best = &c;
  }
  return *best;
}

bool IsOwnURL(const std::string& url) {
  return url.starts_with(std::string(kScheme) + "://app/");
}

namespace {

constexpr std::string_view kDispatchOpen =
    "window.__larkspur&&window.__larkspur.dispatch&&window.__larkspur.dispatch(";
constexpr std::string_view kDispatchClose = ");";

// Appends wire JSON text with its non-ASCII characters escaped: ASCII-only
// JSON is a valid JavaScript expression whatever the texts hold. The wire
// text is valid UTF-8 (invalid bytes already travel as \udcXX escapes); a
// character cut at the end of a piece waits in carry for the next piece.
class AsciiEscaper {
 public:
  explicit AsciiEscaper(std::string& out) : out_(out) {}

  void Append(std::string_view wire) {
    size_t i = 0;
    if (!carry_.empty()) {
      while (carry_.size() < Length(carry_[0]) && i < wire.size()) carry_.push_back(wire[i++]);
      if (carry_.size() < Length(carry_[0])) return;
      Escape(carry_, 0);
      carry_.clear();
    }
    out_.reserve(out_.size() + wire.size() - i);
    while (i < wire.size()) {
      auto c = static_cast<unsigned char>(wire[i]);
      if (c < 0x80) {
        out_.push_back(static_cast<char>(c));
        i++;
        continue;
      }
      if (i + Length(wire[i]) > wire.size()) {
        carry_.assign(wire.substr(i));
        return;
      }
      i = Escape(wire, i);
    }
  }

 private:
  static size_t Length(char lead) {
    auto c = static_cast<unsigned char>(lead);
    return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  }

  // Escapes the character at i; returns the index after it.
  size_t Escape(std::string_view wire, size_t i) {
    const size_t len = Length(wire[i]);
    auto c = static_cast<unsigned char>(wire[i]);
    uint32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (size_t k = 1; k < len && i + k < wire.size(); k++) {
      cp = (cp << 6) | (static_cast<unsigned char>(wire[i + k]) & 0x3F);
    }
    auto unit = [this](uint32_t u) { out_ += fmt::format("\\u{:04x}", u); };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    return i + len;
  }

  std::string& out_;
  std::string carry_;
};

}  // namespace

std::string DispatchScript(const Json& message) {
  std::string wire = DumpWire(message);
  std::string script(kDispatchOpen);
  AsciiEscaper(script).Append(wire);
  script += kDispatchClose;
  return script;
}

std::string ResultScript(const Json& seq, const CallResult& r) {
  std::string script(kDispatchOpen);
  AsciiEscaper escape(script);
  {
    JsonStream out(
        [&escape](std::string_view piece) {
          escape.Append(piece);
          return true;
        },
        -1);
    out.BeginObject();
    out.Key("t");
    out.String("result");
    out.Key("seq");
    out.Value(seq);
    out.Key("ok");
    out.Bool(r.kind == CallResult::Kind::kOk);
    if (r.kind == CallResult::Kind::kOk) {
      out.Key("value");
      r.WriteValue(out);
    } else {
      out.Key("error");
      out.String(r.error);
    }
    out.EndObject();
  }
  script += kDispatchClose;
  return script;
}

namespace {

// Events appended to a file, one JSON line each, when the test switch
// LARKSPUR_TEST_EVENT_LOG names one. Only the desktop tests set it.
class EventLog {
 public:
  EventLog() {
    const char* p = std::getenv("LARKSPUR_TEST_EVENT_LOG");
    if (p != nullptr && *p != '\0') path_ = p;
  }
  void Write(const char* from, std::string_view name, const Json& data) {
    if (path_.empty()) return;
    std::lock_guard lock(mu_);
    std::ofstream out(path_, std::ios::app);
    out << Json{{"from", from}, {"name", name}, {"data", data}}.dump(
               -1, ' ', false, Json::error_handler_t::replace)
        << "\n";
  }

 private:
  std::string path_;
  std::mutex mu_;
};

struct Win {
  int id = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowOptions options;
  DesktopShell::Impl* impl = nullptr;
  // The last primary button press in the view, for window moves.
  guint32 press_time = 0;
  int press_x = 0, press_y = 0, press_button = 0;
  // Where ShowAwayFrom put the window, and who hears of the user's moves
  // from there (once a move has settled).
  std::optional<Rect> placed;
  std::function<void(const Rect&)> on_moved;
  guint moved_timer = 0;
};

}  // namespace

struct DesktopShell::Impl {
  std::string app_id;
  const Registry& registry;
  Hooks hooks;
  GtkApplication* app = nullptr;
  std::map<int, std::unique_ptr<Win>> windows;
  int next_id = 1;
  int sink = 0;
  bool started = false;
  EventLog log;
  // Calls in flight hold this; replies after shutdown are dropped.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Bound calls still running on their threads.
  std::mutex calls_mu;
  std::condition_variable calls_cv;
  int calls_in_flight = 0;
  // The menu's actions.
  std::function<void()> about, check, quit, edit_cmds[6];

  Impl(std::string id, const Registry& r, Hooks h)
      : app_id(std::move(id)), registry(r), hooks(std::move(h)) {}

  // The web views' one context, its data and cache under web_data_dir
  // when one is set.
  std::string web_data_dir;
  WebKitWebContext* context = nullptr;
  WebKitWebContext* WebContext() {
    if (context != nullptr) return context;
    if (web_data_dir.empty()) {
      context = webkit_web_context_get_default();
      return context;
    }
    std::string data = web_data_dir + "/data", cache = web_data_dir + "/cache";
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                        "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
  }

  Win* Find(int id) {
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void Eval(Win* w, const std::string& script) {
    if (w == nullptr || w->view == nullptr) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // An event to every window but the one it came from (0: none).
  void Broadcast(std::string_view name, const Json& data, int except) {
    std::string script =
        DispatchScript(Json{{"t", "event"}, {"name", name}, {"data", data}});
    for (auto& [id, w] : windows) {
      if (id != except) Eval(w.get(), script);
    }
  }

  void OnMessage(Win* w, const std::string& text);
  void Call(Win* w, const Json& msg);
};

namespace {

struct Posted {
  std::function<void()> fn;
};

gboolean RunPosted(gpointer data) {
  std::unique_ptr<Posted> p(static_cast<Posted*>(data));
  p->fn();
  return G_SOURCE_REMOVE;
}

void PostMain(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, RunPosted,
                             new Posted{std::move(fn)}, nullptr);
}

bool OnMainThread() { return g_main_context_is_owner(g_main_context_default()); }

void PostSyncImpl(const std::function<void()>& fn) {
  if (OnMainThread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  PostMain([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

// ---- the URI scheme ---------------------------------------------------------

void ServeScheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const webui::Asset* asset = webui::Find(path != nullptr ? path : "/");
  if (asset == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                              path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->content.data(), static_cast<gssize>(asset->content.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->content.size()));
  // WebKit takes a bare MIME type here; with its parameters attached
  // ("text/css; charset=utf-8") the type matches nothing, and under nosniff
  // the page's stylesheets were refused. The full value goes in the headers.
  std::string content_type(asset->mime);
  std::string mime = content_type.substr(0, content_type.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  std::string csp(webui::ContentSecurityPolicy());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- web view signals -------------------------------------------------------

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                     gpointer data) {
  auto* w = static_cast<Win*>(data);
  // Only a page of our own scheme may talk to the native side; navigation
  // elsewhere is refused, but a check here keeps that true if it ever slips.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (uri == nullptr || !IsOwnURL(uri)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string s = text != nullptr ? text : "";
  g_free(text);
  w->impl->OnMessage(w, s);
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsOwnURL(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A file dropped on the window arrives as a navigation to it.
  if (uri.starts_with("file:")) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path != nullptr) {
      std::vector<std::string> paths{path};
      g_free(path);
      if (w->options.on_drop) w->options.on_drop(paths);
    }
    return TRUE;
  }
  // Links to the web open in the browser, never inside our windows.
  if (uri.starts_with("http://") || uri.starts_with("https://") ||
      uri.starts_with("mailto:")) {
    if (webkit_navigation_action_is_user_gesture(action)) DesktopShell::OpenURI(uri);
  }
  return TRUE;
}

gboolean OnButtonPress(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (ev->type == GDK_BUTTON_PRESS) {
    w->press_time = ev->time;
    w->press_x = static_cast<int>(ev->x_root);
    w->press_y = static_cast<int>(ev->y_root);
    w->press_button = static_cast<int>(ev->button);
  }
  return FALSE;
}

gboolean OnDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (w->options.on_close) w->options.on_close();
  if (!w->options.close_hides) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (!w->on_moved || !w->placed || !gtk_widget_get_visible(widget)) return FALSE;
  if (event->x == w->placed->x && event->y == w->placed->y) return FALSE;
  w->placed = Rect{event->x, event->y, event->width, event->height};
  if (w->moved_timer != 0) g_source_remove(w->moved_timer);
  w->moved_timer = g_timeout_add(
      400,
      +[](gpointer p) -> gboolean {
        auto* win = static_cast<Win*>(p);
        win->moved_timer = 0;
        if (win->on_moved && win->placed) win->on_moved(*win->placed);
        return G_SOURCE_REMOVE;
      },
      w);
  return FALSE;
}

void OnShow(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (w->options.on_shown) w->options.on_shown();
}

// In a test run (LARKSPUR_TEST_CALL holds a bridge message or a list of
// them), the main page posts them once it has loaded, and every answer the page gets is
// echoed back as the event "test:dispatch", so that a test sees a whole
// round trip through the page.
void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (event != WEBKIT_LOAD_FINISHED || w->options.path != "/") return;
  const char* call = std::getenv("LARKSPUR_TEST_CALL");
  if (call == nullptr || *call == '\0') return;
  Json msgs = Json::parse(call, nullptr, false);
  if (msgs.is_discarded()) return;
  if (!msgs.is_array()) msgs = Json::array({msgs});
  std::string posts;
  for (const Json& m : msgs) posts += "h.postMessage(" + Json(m.dump()).dump() + ");";
  // The interface may install its dispatcher after this runs, so the echo
  // wraps whatever dispatcher is set, now or later.
  std::string script =
      "(function(){var h=window.webkit.messageHandlers.larkspur;"
      "function wrap(l){if(!l||l.__echo)return l;var d=l.dispatch;"
      "l.dispatch=function(m){h.postMessage(JSON.stringify({t:'emit',name:'test:dispatch'"
      ",data:m}));if(d)return d.apply(this,arguments);};l.__echo=true;return l;}"
      "var cur=wrap(window.__larkspur||{});"
      "Object.defineProperty(window,'__larkspur',{configurable:true,"
      "get:function(){return cur;},set:function(v){cur=wrap(v);}});" +
      posts + "})();";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Drag regions of the frameless window: the interface's title bar (class
// "titlebar"), or anything the page marks with the attribute
// data-drag-region or the CSS custom property --drag-region: drag. WebKitGTK
// drops -webkit-app-region from styles, so it is read only where it survives.
// A script of ours reports a press there and the window starts moving.
constexpr const char* kDragScript = R"JS(
(function () {
  if (window.top !== window) return;
  function inRegion(el) {
    for (; el && el.nodeType === 1; el = el.parentElement) {
      if (el.matches('button, a, input, select, textarea, [data-no-drag]')) return false;
      if (el.hasAttribute('data-drag-region') || el.classList.contains('titlebar')) return true;
      var style = getComputedStyle(el);
      var v = (style.getPropertyValue('--drag-region') ||
               style.getPropertyValue('-webkit-app-region')).trim();
      if (v === 'drag') return true;
      if (v === 'no-drag') return false;
    }
    return false;
  }
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !inRegion(e.target)) return;
    e.preventDefault();
    window.webkit.messageHandlers.larkspur.postMessage(
        JSON.stringify({t: 'drag', double: e.detail >= 2}));
  }, true);
})();
)JS";

}  // namespace

// ---- bridge -----------------------------------------------------------------

void DesktopShell::Impl::OnMessage(Win* w, const std::string& text) {
  Json msg;
  WireParseError parse_error;
  if (!ParseWire(text, msg, parse_error) || !msg.is_object()) return;
  std::string t = msg.value("t", "");
  if (t == "call") {
    Call(w, msg);
    return;
  }
  if (t == "emit") {
    if (!msg.contains("name") || !msg["name"].is_string()) return;
    std::string name = msg["name"].get<std::string>();
    Json data = msg.contains("data") ? msg["data"] : Json();
    log.Write("page", name, data);
    Broadcast(name, data, w->id);
    appevent::Deliver(name, data);
    return;
  }
  if (t == "drag" && w->window != nullptr && w->press_button == 1) {
    if (msg.value("double", false)) {
      if (gtk_window_is_maximized(GTK_WINDOW(w->window))) {
        gtk_window_unmaximize(GTK_WINDOW(w->window));
      } else {
        gtk_window_maximize(GTK_WINDOW(w->window));
      }
      return;
    }
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, w->press_x, w->press_y,
                               w->press_time);
  }
}

void DesktopShell::Impl::Call(Win* w, const Json& msg) {
  Json seq = msg.contains("seq") ? msg["seq"] : Json();
  const Registry::Method* method = nullptr;
  if (msg.contains("id") && msg["id"].is_number_unsigned()) {
    method = registry.Find(msg["id"].get<uint32_t>());
  } else if (msg.contains("name") && msg["name"].is_string()) {
    method = registry.Find(msg["name"].get<std::string>());
  }
  int win_id = w->id;
  if (method == nullptr) {
    Eval(w,
         DispatchScript(Json{
             {"t", "result"}, {"seq", seq}, {"ok", false}, {"error", "unknown method"}}));
    return;
  }
  Json args = msg.contains("args") ? msg["args"] : Json::array();
  log.Write("call", method->name, args);
  std::weak_ptr<bool> alive_ref = alive;
  {
    std::lock_guard lock(calls_mu);
    calls_in_flight++;
  }
  // The work runs off the GTK thread; its answer is handed back to it.
  std::thread([this, method, args, seq, win_id, alive_ref] {
    // The answer goes from the record to the script's text directly; a large
    // result never becomes a Json value.
    auto script = std::make_shared<std::string>();
    {
      CallResult r = registry.CallText(*method, args);
      *script = ResultScript(seq, r);
    }
    {
      std::lock_guard lock(calls_mu);
      calls_in_flight--;
      calls_cv.notify_all();
    }
    PostMain([this, script, win_id, alive_ref] {
      if (alive_ref.expired()) return;
      Eval(Find(win_id), *script);
    });
  }).detach();
}

// ---- DesktopShell -----------------------------------------------------------

DesktopShell::DesktopShell(std::string app_id, const Registry& registry, Hooks hooks)
    : impl_(std::make_unique<Impl>(std::move(app_id), registry, std::move(hooks))) {}

DesktopShell::~DesktopShell() {
  impl_->alive.reset();
  if (impl_->sink != 0) appevent::Detach(impl_->sink);
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

namespace {

bool SessionBusAvailable() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  g_object_unref(bus);
  return true;
}

void ActivateAction(GSimpleAction*, GVariant*, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
}

}  // namespace

int DesktopShell::Run(const std::vector<std::string>& argv) {
  Impl* d = impl_.get();
  GApplicationFlags flags = static_cast<GApplicationFlags>(
      G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN);
  // Without a session bus there is no second instance to hand over to.
  if (!SessionBusAvailable()) {
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  }
  d->app = gtk_application_new(d->app_id.c_str(), flags);

  g_signal_connect(
      d->app, "startup", G_CALLBACK(+[](GApplication* app, gpointer data) {
        auto* impl = static_cast<DesktopShell*>(data)->impl_.get();
        WebKitWebContext* ctx = impl->WebContext();
        webkit_web_context_register_uri_scheme(ctx, kScheme, ServeScheme, nullptr,
                                               nullptr);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
        webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
        // The program does not end when its last window closes.
        g_application_hold(app);
        impl->sink = appevent::Attach([impl](const std::string& name, const Json& data) {
          impl->log.Write("native", name, data);
          PostMain([impl, name, data] { impl->Broadcast(name, data, 0); });
        });
        if (impl->hooks.startup) impl->hooks.startup(*static_cast<DesktopShell*>(data));
        impl->started = true;
      }),
      this);
  g_signal_connect(
      d->app, "command-line",
      G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        gint argc = 0;
        gchar** args = g_application_command_line_get_arguments(cl, &argc);
        std::vector<std::string> list;
        for (gint i = 1; i < argc; i++) list.emplace_back(args[i]);
        g_strfreev(args);
        bool first = !g_application_command_line_get_is_remote(cl);
        const gchar* cwd = g_application_command_line_get_cwd(cl);
        if (impl->hooks.command_line) {
          impl->hooks.command_line(list, first, cwd != nullptr ? cwd : "");
        }
        return 0;
      }),
      d);
  g_signal_connect(
      d->app, "open",
      G_CALLBACK(+[](GApplication*, GFile** files, gint n, gchar*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        std::vector<std::string> paths;
        for (gint i = 0; i < n; i++) {
          gchar* p = g_file_get_path(files[i]);
          if (p == nullptr) p = g_file_get_uri(files[i]);
          if (p != nullptr) paths.emplace_back(p);
          g_free(p);
        }
        if (impl->hooks.open) impl->hooks.open(paths);
      }),
      d);
  g_signal_connect(d->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     if (impl->hooks.activate) impl->hooks.activate();
                   }),
                   d);
  // A test closes the main window the way its close button does.
  guint usr1 = 0;
  if (std::getenv("LARKSPUR_TEST_EVENT_LOG") != nullptr) {
    usr1 = g_unix_signal_add(
        SIGUSR2,
        +[](gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          for (auto& [id, w] : impl->windows) {
            if (w->options.close_hides) gtk_window_close(GTK_WINDOW(w->window));
          }
          return G_SOURCE_CONTINUE;
        },
        d);
  }

  std::vector<char*> c_argv;
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(d->app), static_cast<int>(argv.size()),
                                 c_argv.data());
  if (usr1 != 0) g_source_remove(usr1);
  if (d->started && d->hooks.shutdown) d->hooks.shutdown();
  for (auto& [id, w] : d->windows) {
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  d->windows.clear();
  return status;
}

void DesktopShell::SetMenu(const MenuLabels& l) {
  Impl* d = impl_.get();
  std::function<void()>& about = d->about;
  std::function<void()>& check = d->check;
  std::function<void()>& quit = d->quit;
  std::function<void()>* edit_cmds = d->edit_cmds;
  about = [d] {
    if (d->hooks.about) d->hooks.about();
  };
  check = [d] {
    if (d->hooks.check_update) d->hooks.check_update();
  };
  quit = [this] { Quit(); };
  const char* commands[] = {
      WEBKIT_EDITING_COMMAND_UNDO,  WEBKIT_EDITING_COMMAND_REDO,
      WEBKIT_EDITING_COMMAND_CUT,   WEBKIT_EDITING_COMMAND_COPY,
      WEBKIT_EDITING_COMMAND_PASTE, WEBKIT_EDITING_COMMAND_SELECT_ALL};
  const char* names[] = {"undo", "redo", "cut", "copy", "paste", "select-all"};
  for (int i = 0; i < 6; i++) {
    std::string cmd = commands[i];
    edit_cmds[i] = [d, cmd] {
      GtkWindow* active = gtk_application_get_active_window(d->app);
      for (auto& [id, w] : d->windows) {
        if (GTK_WINDOW(w->window) == active) {
          webkit_web_view_execute_editing_command(w->view, cmd.c_str());
        }
      }
    };
  }
  auto add = [&](const char* name, std::function<void()>* fn) {
    GSimpleAction* a = g_simple_action_new(name, nullptr);
    g_signal_connect(a, "activate", G_CALLBACK(ActivateAction), fn);
    g_action_map_add_action(G_ACTION_MAP(d->app), G_ACTION(a));
    g_object_unref(a);
  };
  add("about", &about);
  add("check-update", &check);
  add("quit", &quit);
  for (int i = 0; i < 6; i++) add(names[i], &edit_cmds[i]);
  const char* quit_accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(d->app, "app.quit", quit_accels);

  GMenu* bar = g_menu_new();
  GMenu* app_menu = g_menu_new();
  GMenu* s1 = g_menu_new();
  g_menu_append(s1, l.about.c_str(), "app.about");
  g_menu_append(s1, l.check_update.c_str(), "app.check-update");
  g_menu_append_section(app_menu, nullptr, G_MENU_MODEL(s1));
  GMenu* s2 = g_menu_new();
  g_menu_append(s2, l.quit.c_str(), "app.quit");
  g_menu_append_section(app_menu, nullptr, G_MENU_MODEL(s2));
  g_menu_append_submenu(bar, l.app.c_str(), G_MENU_MODEL(app_menu));
  GMenu* edit = g_menu_new();
  const std::string* labels[] = {&l.undo, &l.redo,  &l.cut,
                                 &l.copy, &l.paste, &l.select_all};
  for (int i = 0; i < 6; i++) {
    std::string action = std::string("app.") + names[i];
    g_menu_append(edit, labels[i]->c_str(), action.c_str());
  }
  g_menu_append_submenu(bar, l.edit.c_str(), G_MENU_MODEL(edit));
  gtk_application_set_menubar(d->app, G_MENU_MODEL(bar));
  for (GMenu* m : {bar, app_menu, s1, s2, edit}) g_object_unref(m);
}

int DesktopShell::CreateWindow(const WindowOptions& o) {
  Impl* d = impl_.get();
  auto w = std::make_unique<Win>();
  w->id = d->next_id++;
  w->options = o;
  w->impl = d;
  GtkWidget* win = gtk_application_window_new(d->app);
  // The interface draws its own title bar; the menu lives on the application.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), FALSE);
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), o.width, o.height);
  GdkGeometry geo{};
  geo.min_width = o.min_width;
  geo.min_height = o.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(win), !o.frameless);
  gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(win), o.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), o.skip_taskbar);
  gtk_window_set_icon_name(GTK_WINDOW(win), "larkspur");
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (o.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win));
    if (visual != nullptr) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::larkspur", G_CALLBACK(OnScriptMessage),
                   w.get());
  webkit_user_content_manager_register_script_message_handler(ucm, "larkspur");
  WebKitUserScript* drag = webkit_user_script_new(
      kDragScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, drag);
  webkit_user_script_unref(drag);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                   "web-context", d->WebContext(), nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  if (o.transparent) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), w.get());
  g_signal_connect(view, "button-press-event", G_CALLBACK(OnButtonPress), w.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), w.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(OnDelete), w.get());
  g_signal_connect(win, "show", G_CALLBACK(OnShow), w.get());
  g_signal_connect(win, "configure-event", G_CALLBACK(OnConfigure), w.get());
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  w->window = win;
  w->view = view;
  webkit_web_view_load_uri(view, PageURL(o.path).c_str());
  if (!o.hidden) gtk_window_present(GTK_WINDOW(win));
  int id = w->id;
  d->windows[id] = std::move(w);
  return id;
}

void DesktopShell::Post(std::function<void()> fn) { PostMain(std::move(fn)); }

void DesktopShell::SetWebDataDir(const std::string& dir) { impl_->web_data_dir = dir; }

bool DesktopShell::WaitCalls(std::chrono::milliseconds timeout) {
  Impl* d = impl_.get();
  std::unique_lock lock(d->calls_mu);
  return d->calls_cv.wait_for(lock, timeout, [d] { return d->calls_in_flight == 0; });
}
void DesktopShell::PostSync(const std::function<void()>& fn) { PostSyncImpl(fn); }

void DesktopShell::Show(int id) {
  PostMain([d = impl_.get(), id] {
    Win* w = d->Find(id);
    if (w == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_window_present(GTK_WINDOW(w->window));
  });
}

void DesktopShell::Hide(int id) {
  PostSyncImpl([d = impl_.get(), id] {
    if (Win* w = d->Find(id)) gtk_widget_hide(w->window);
  });
}

void DesktopShell::Close(int id) {
  PostMain([d = impl_.get(), id] {
    auto it = d->windows.find(id);
    if (it == d->windows.end()) return;
    if (it->second->moved_timer != 0) g_source_remove(it->second->moved_timer);
    gtk_widget_destroy(it->second->window);
    d->windows.erase(it);
  });
}

void DesktopShell::Minimize(int id) {
  PostMain([d = impl_.get(), id] {
    if (Win* w = d->Find(id)) gtk_window_iconify(GTK_WINDOW(w->window));
  });
}

void DesktopShell::ToggleMaximize(int id) {
  PostMain([d = impl_.get(), id] {
    Win* w = d->Find(id);
    if (w == nullptr) return;
    if (gtk_window_is_maximized(GTK_WINDOW(w->window))) {
      gtk_window_unmaximize(GTK_WINDOW(w->window));
    } else {
      gtk_window_maximize(GTK_WINDOW(w->window));
    }
  });
}

bool DesktopShell::IsMaximized(int id) {
  bool out = false;
  PostSyncImpl([&, d = impl_.get()] {
    if (Win* w = d->Find(id)) out = gtk_window_is_maximized(GTK_WINDOW(w->window));
  });
  return out;
}

bool DesktopShell::IsVisible(int id) {
  bool out = false;
  PostSyncImpl([&, d = impl_.get()] {
    if (Win* w = d->Find(id)) out = gtk_widget_get_visible(w->window);
  });
  return out;
}

namespace {

struct PlaceJob {
  DesktopShell::Impl* d;
  int id, avoid;
  std::optional<Rect> saved;
  std::function<void(const Rect&)> on_moved;
  int tries = 0;
};

}  // namespace

void DesktopShell::ShowAwayFrom(int id, int avoid, std::optional<Rect> saved,
                                std::function<void(const Rect&)> on_moved) {
  auto* job = new PlaceJob{impl_.get(), id, avoid, saved, std::move(on_moved)};
  PostMain([job] {
    // The other window's place is known once it is on screen.
    g_timeout_add(
        50,
        +[](gpointer p) -> gboolean {
          auto* j = static_cast<PlaceJob*>(p);
          Win* w = j->d->Find(j->id);
          Win* a = j->d->Find(j->avoid);
          if (w == nullptr || a == nullptr || !gtk_widget_get_visible(a->window)) {
            delete j;
            return G_SOURCE_REMOVE;
          }
          if (!gtk_widget_get_mapped(a->window) && ++j->tries < 40)
            return G_SOURCE_CONTINUE;
          Rect av;
          gtk_window_get_position(GTK_WINDOW(a->window), &av.x, &av.y);
          gtk_window_get_size(GTK_WINDOW(a->window), &av.width, &av.height);
          GdkDisplay* display = gtk_widget_get_display(a->window);
          GdkWindow* gdk_avoid = gtk_widget_get_window(a->window);
          GdkMonitor* monitor =
              gdk_avoid != nullptr ? gdk_display_get_monitor_at_window(display, gdk_avoid)
                                   : gdk_display_get_primary_monitor(display);
          if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
          GdkRectangle area{0, 0, 1280, 800};
          if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
          int width = 0, height = 0;
          gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
          Rect r = PlaceAway(Rect{area.x, area.y, area.width, area.height}, av, width,
                             height, j->saved);
          w->placed = r;
          w->on_moved = std::move(j->on_moved);
          gtk_window_move(GTK_WINDOW(w->window), r.x, r.y);
          gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
          gtk_widget_show(w->window);
          delete j;
          return G_SOURCE_REMOVE;
        },
        job);
  });
}

void DesktopShell::RunScript(int id, const std::string& script) {
  PostMain([d = impl_.get(), id, script] { d->Eval(d->Find(id), script); });
}

void DesktopShell::Quit() {
  PostMain([d = impl_.get()] { g_application_quit(G_APPLICATION(d->app)); });
}

namespace {

GtkWindow* ParentWindow(DesktopShell::Impl* d) {
  return d->app != nullptr ? gtk_application_get_active_window(d->app) : nullptr;
}

}  // namespace

std::string DesktopShell::ChooseFolder(const std::string& title) {
  std::string out;
  PostSyncImpl([&, d = impl_.get()] {
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.c_str(), ParentWindow(d), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
        nullptr);
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      gchar* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
      if (p != nullptr) out = p;
      g_free(p);
    }
    g_object_unref(dlg);
  });
  return out;
}

std::vector<std::string> DesktopShell::ChooseFiles(
    const std::string& title, bool folders_too, const std::vector<std::string>& patterns,
    const std::string& filter_name) {
  std::vector<std::string> out;
  PostSyncImpl([&, d = impl_.get()] {
    // GTK's chooser picks either files or folders; the open action with
    // multiple selection lets folders be entered and files chosen, so
    // "files or folders" is offered as files with folders selectable by
    // name in the location bar.
    (void)folders_too;
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.c_str(), ParentWindow(d), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), TRUE);
    if (!patterns.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      if (!filter_name.empty()) gtk_file_filter_set_name(filter, filter_name.c_str());
      for (const std::string& p : patterns)
        gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), filter);
    }
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
      for (GSList* l = files; l != nullptr; l = l->next) {
        out.emplace_back(static_cast<char*>(l->data));
        g_free(l->data);
      }
      g_slist_free(files);
    }
    g_object_unref(dlg);
  });
  return out;
}

bool DesktopShell::OpenURI(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    base::Logf("[shell] open {}: {}", uri, err != nullptr ? err->message : "failed");
    if (err != nullptr) g_error_free(err);
    return false;
  }
  return true;
}

void DesktopShell::OpenPath(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  OpenURI(uri);
  g_free(uri);
}

void DesktopShell::Reveal(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  bool shown = false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    if (r != nullptr) {
      shown = true;
      g_variant_unref(r);
    }
    if (err != nullptr) g_error_free(err);
    g_object_unref(bus);
  }
  g_free(uri);
  if (!shown) {
    gchar* parent = g_path_get_dirname(path.c_str());
    OpenPath(parent);
    g_free(parent);
  }
}

}  // namespace larkspur::shell
