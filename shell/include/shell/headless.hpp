#pragma once

// A platform without a display: the same App API, with windows that exist only as records. Every window
// request (create with its spec, close, show, hide, focus) and every emitted event is appended to an
// observable list, so commands can be exercised and inspected without X.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/platform.hpp>
#include <string>
#include <vector>

namespace shell {

struct Record {
    enum class Kind { create, close, show, hide, focus, event, operation, tray };
    Kind kind;
    std::string label;              // the window's label (empty for events), or the status-bar item's id
    std::optional<WindowSpec> spec; // for create
    std::string name;               // event name, or built-in operation name
    nlohmann::json payload;         // event payload, or operation arguments

    // {"window":"create","label":...,"spec":{...}} / {"event":NAME,"payload":...} etc.; page settings are
    // left out, as they may hold secrets.
    nlohmann::json to_json() const;
};

std::string_view to_string(Record::Kind kind);

class HeadlessPlatform final : public Platform {
  public:
    HeadlessPlatform() = default;

    // Every record so far, oldest first.
    //
    // Thread safety: any thread.
    std::vector<Record> records() const;
    // Called (on the main thread) with every record as it is made.
    //
    // Thread safety: any thread; set it before run().
    void on_record(std::function<void(const Record&)> observer);

    // Plays a page's call from the window of that label, as if its page had called core.invoke; reply gets
    // the settled answer (resolved + JSON text, or rejected + error text) on the main thread. A label with no
    // open window answers "Window {label} not found".
    //
    // Thread safety: any thread; the call is made on the main thread.
    using Reply = std::function<void(bool resolved, std::string json_or_error)>;
    void call(std::string label, std::string name, nlohmann::json args, Reply reply,
              PayloadKind payload = PayloadKind::json, bool local_page = true);

    // Simulates the user closing a window (as a window manager's close button would).
    //
    // Thread safety: any thread.
    void user_close(std::string label);

    // Plays a click on, or a menu choice in, a status-bar item, as the panel would report it. False when no
    // item has that id.
    //
    // Thread safety: main thread only.
    bool click_tray(std::string_view id, TrayClick click);
    bool choose_tray_menu(std::string_view id, std::string entry_id);

    // Platform
    Result<void> start(PlatformHost& host) override;
    void run_loop() override;
    void quit_loop() override;
    void wake() override;
    Result<void> open_window(WindowId id, const WindowSpec& spec) override;
    void destroy_window(WindowId id) override;
    Result<void> show_window(WindowId id) override;
    Result<void> hide_window(WindowId id) override;
    Result<void> focus_window(WindowId id) override;
    Result<bool> window_visible(WindowId id) override;
    Result<nlohmann::json> window_operation(WindowId id, std::string_view operation,
                                            const nlohmann::json& args) override;
    void deliver_event(std::optional<WindowId> only, std::string_view name,
                       const nlohmann::json& payload) override;
    Result<std::unique_ptr<TrayItem>> create_tray_item(TraySpec spec, TrayHandlers handlers) override;
    // No desktop to hand addresses to: answers the operation's not-supported text.
    Result<void> open_address(std::string_view address) override;

  private:
    struct FakeWindow {
        WindowSpec spec;
        bool visible = false;
    };
    void add(Record record);
    std::optional<WindowId> id_of(const std::string& label) const;

    PlatformHost* m_host = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_wakeup;
    bool m_pending = false;
    bool m_quit = false;
    std::vector<Record> m_records;
    std::function<void(const Record&)> m_observer;
    std::deque<std::function<void()>> m_injected; // calls from tests, run on the main thread
    std::map<WindowId, FakeWindow> m_windows;     // main thread
    class FakeTray;
    std::vector<FakeTray*> m_trays; // main thread; owned by the App
    std::uint64_t m_next_tray = 1;
};

} // namespace shell
