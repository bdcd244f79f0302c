/*
 * Starts the log in the default folder for an identifier, in a file named after the product, and
 * creates the plugin only once that start has succeeded.
 */
#include <shell/plugins.hpp>

namespace shell {

Result<std::shared_ptr<LogPlugin>> LogPlugin::init(std::string_view product_name,
                                                   std::string_view identifier) {
    log::Settings settings;
    settings.folder = log::default_folder(identifier);
    settings.file_name = std::string(product_name) + ".log";
    if (auto started = log::init(settings); !started) {
        return std::move(started).take_error();
    }
    return std::shared_ptr<LogPlugin>(new LogPlugin(std::move(settings)));
}

} // namespace shell
