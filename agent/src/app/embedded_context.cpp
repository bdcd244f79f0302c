#include "app/embedded_context.hpp"

#include <shell/script.hpp>

namespace zelk {

shell::Result<shell::Context> build_context() {
    // The build embeds the manifest first and its capability second (agent/CMakeLists.txt).
    const auto manifest = embedded_manifest();
    if (manifest.size() != 2) {
        return shell::make_error("Invalid manifest: the manifest and its capability were not embedded");
    }
    return shell::Context::create(shell::ContextSources{
        .manifest_json = manifest[0].text,
        .capability_json = manifest[1].text,
        .images = embedded_icons(),
        .assets = embedded_pages(),
        .scripts = shell::page_scripts(),
    });
}

} // namespace zelk
