#pragma once

// Shared by the two status-bar item implementations (StatusNotifierItem and the XEmbed fallback) and the
// factory that picks between them. Toolkit headers stay in the .cpp files.

#include <memory>
#include <shell/linux.hpp>
#include <shell/tray.hpp>
#include <string>
#include <string_view>
#include <thread>

namespace shell::tray_detail {

inline constexpr std::string_view log_target = "shell::tray";

// Holds the item's id for its life (no two live items share one) and the thread it belongs to.
class TrayItemBase : public TrayItem {
  public:
    explicit TrayItemBase(std::string id) : m_id(std::move(id)), m_thread(std::this_thread::get_id()) {}
    ~TrayItemBase() override;

    const std::string& id() const override { return m_id; }

  protected:
    // Aborts with a message when called off the thread that created the item.
    void require_owner_thread(const char* where) const;

  private:
    std::string m_id;
    std::thread::id m_thread;
};

// Each returns null and says why in `why_not` when it cannot show the item; the id is already claimed.
std::unique_ptr<TrayItem> create_status_notifier_item(const std::string& id, const TraySpec& spec,
                                                      const TrayHandlers& handlers, std::string& why_not);
std::unique_ptr<TrayItem> create_xembed_item(const std::string& id, const TraySpec& spec,
                                             const TrayHandlers& handlers, std::string& why_not);

} // namespace shell::tray_detail
