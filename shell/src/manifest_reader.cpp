/*
 * Builds the application context from embedded sources: a JSON manifest, images and a capability
 * document. Context::create parses the JSON, read_manifest walks it into a Context, and the
 * version text then goes through SemanticVersion::parse. The helpers report bad input by throwing
 * Invalid, which the two public entry points turn into error Results, so callers see a value or a
 * message. Helpers pass references into the parsed document, which therefore has to outlive the
 * walk; what ends up in the Context is read out as values.
 */
#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <shell/context.hpp>
#include <stdexcept>

namespace shell {

namespace {

// Internal signal for bad input, caught only in SemanticVersion::parse and Context::create.
// Exceptions of the JSON library are not of this type and would pass through those handlers, which
// is why the helpers check a value's type before calling get.
struct Invalid : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty string as well, so callers test for emptiness themselves.
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// A numeric part: digits only, no leading zero (but "0" itself), fits in 64 bits.
std::uint64_t parse_number(std::string_view s, const char* what) {
    if (s.empty() || !all_digits(s)) {
        throw Invalid(std::string(what) + " must be a number");
    }
    if (s.size() > 1 && s[0] == '0') {
        throw Invalid(std::string(what) + " has a leading zero");
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Since only digits get this far, the failure left is overflow: 18446744073709551615 passes
    // and 18446744073709551616 does not.
    if (ec != std::errc() || end != s.data() + s.size()) {
        throw Invalid(std::string(what) + " is too large");
    }
    return value;
}

// Dot-separated identifiers, none empty; in a pre-release a numeric identifier has no leading zero.
void check_identifiers(std::string_view s, bool pre_release) {
    const char* what = pre_release ? "pre-release" : "build metadata";
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        std::string_view id =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches an empty string, a doubled dot and a trailing dot. For "rc." the second round
        // starts at 3, the length of the string, where substr is still valid and yields an empty
        // identifier.
        if (id.empty()) {
            throw Invalid(std::string(what) + " has an empty identifier");
        }
        for (char c : id) {
            if (!is_identifier_char(c)) {
                throw Invalid(std::string(what) + " has a character other than letters, digits and '-'");
            }
        }
        // Applies to purely numeric identifiers: "01" is rejected, while "0", "0a" and, in build
        // metadata, "001" are accepted.
        if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
            throw Invalid("pre-release has a number with a leading zero");
        }
        if (dot == std::string_view::npos) {
            return;
        }
        start = dot + 1;
    }
}

// Peels the text from the right: build metadata, then pre-release, then the three numbers.
// "1.20.3-rc.1+a-b" gives build "a-b", pre-release "rc.1" and core "1.20.3".
SemanticVersion parse_version(std::string_view text) {
    SemanticVersion v;
    std::string_view core = text;
    // The '+' has to be split off before looking for '-', because build metadata may itself
    // contain dashes; otherwise "1.0.0+a-b" would be cut at the wrong place.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        check_identifiers(v.build, false);
        core = core.substr(0, plus);
    }
    // Splits at the first dash only, so "1.0.0-rc-1" keeps "rc-1" whole. A dash with nothing after
    // it fails the identifier check, so an empty field always means the part was absent.
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        check_identifiers(v.pre_release, true);
        core = core.substr(0, dash);
    }
    auto first = core.find('.');
    auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos) {
        throw Invalid("expected major.minor.patch");
    }
    v.major = parse_number(core.substr(0, first), "major");
    v.minor = parse_number(core.substr(first + 1, second - first - 1), "minor");
    v.patch = parse_number(core.substr(second + 1), "patch");
    return v;
}

// Manifest reading. Every helper names the key path in its error, e.g. "windows[0].width".

const nlohmann::json& member(const nlohmann::json& obj, const std::string& key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        throw Invalid("\"" + where + key + "\" is missing");
    }
    return *it;
}

std::string text(const nlohmann::json& obj, const std::string& key, const std::string& where) {
    const auto& v = member(obj, key, where);
    if (!v.is_string()) {
        throw Invalid("\"" + where + key + "\" must be a text");
    }
    return v.get<std::string>();
}

// Treats a missing key and an explicit null alike, returning nullptr for both. The pointer refers
// into obj and is valid only while obj lives unchanged.
const nlohmann::json* optional(const nlohmann::json& obj, const std::string& key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Leaves out untouched when the key is absent or null, so whatever default the caller's struct
// holds stays in force. read_text and read_size work the same way.
void read_flag(const nlohmann::json& obj, const std::string& key, const std::string& where, bool& out) {
    if (const auto* v = optional(obj, key)) {
        if (!v->is_boolean()) {
            throw Invalid("\"" + where + key + "\" must be true or false");
        }
        out = v->get<bool>();
    }
}

void read_text(const nlohmann::json& obj, const std::string& key, const std::string& where,
               std::string& out) {
    if (const auto* v = optional(obj, key)) {
        if (!v->is_string()) {
            throw Invalid("\"" + where + key + "\" must be a text");
        }
        out = v->get<std::string>();
    }
}

// Keeps "not given" apart from "given but empty": an absent or null key leaves out as it was,
// while "" stores an empty string.
void read_optional_text(const nlohmann::json& obj, const std::string& key, const std::string& where,
                        std::optional<std::string>& out) {
    if (optional(obj, key) != nullptr) {
        std::string s;
        read_text(obj, key, where, s);
        out = std::move(s);
    }
}

void read_size(const nlohmann::json& obj, const std::string& key, const std::string& where, int& out) {
    if (const auto* v = optional(obj, key)) {
        // The type test comes first so that get is never called on a non-number. Reading as 64
        // bits before comparing lets 3000000000 be refused rather than truncated to int; 0,
        // negatives and fractions such as 800.0 are refused too.
        if (!v->is_number_integer() || v->get<std::int64_t>() <= 0 ||
            v->get<std::int64_t>() > std::numeric_limits<int>::max()) {
            throw Invalid("\"" + where + key + "\" must be a positive whole number");
        }
        out = v->get<int>();
    }
}

// Turns a misspelt key into an error instead of a silently ignored setting. The list of known keys
// must grow together with the reads in the caller, or a new setting will be rejected.
void reject_unknown(const nlohmann::json& obj, std::initializer_list<std::string_view> known,
                    const std::string& where) {
    for (const auto& item : obj.items()) {
        if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
            std::string message = "unknown setting \"" + where;
            message += item.key();
            message += '"';
            throw Invalid(message);
        }
    }
}

// Hands its argument back so that the check can wrap a lookup in one expression. The name is the
// path without a trailing dot.
const nlohmann::json& object(const nlohmann::json& v, const std::string& name) {
    if (!v.is_object()) {
        throw Invalid("\"" + name + "\" must be an object");
    }
    return v;
}

// Returns a copy of the first image whose path matches exactly, or nullopt if none does; the
// caller decides whether a missing image is an error.
std::optional<Icon> find_icon(std::span<const EmbeddedImage> images, std::string_view path) {
    for (const auto& image : images) {
        if (image.path == path) {
            // Four bytes per pixel, so a 32 x 32 image needs 4096 bytes. The width is widened
            // first so the whole product is computed in std::size_t.
            if (image.rgba.size() != std::size_t{image.width} * image.height * 4) {
                throw Invalid("icon \"" + std::string(path) + "\" does not hold width x height RGBA pixels");
            }
            const auto* p = reinterpret_cast<const std::uint8_t*>(image.rgba.data());
            return Icon{image.width, image.height, std::vector<std::uint8_t>(p, p + image.rgba.size()),
                        std::string(image.symbolic_svg)};
        }
    }
    return std::nullopt;
}

ConfiguredWindow read_window(const nlohmann::json& w, const std::string& where) {
    // Here where ends in a dot, as in "windows[0].", ready to be prefixed to a key; dropping the
    // last character gives the name of the object itself. An empty where would break this.
    object(w, where.substr(0, where.size() - 1));
    reject_unknown(w,
                   {"label", "page", "title", "width", "height", "resizable", "centred", "decorations",
                    "transparent", "always_on_top", "all_workspaces", "shadow", "visible", "focused",
                    "skip_taskbar", "create_at_start"},
                   where);
    ConfiguredWindow out;
    WindowSpec& s = out.spec;
    // The label is the one required setting; the others fall back to the defaults of the struct.
    s.label = text(w, "label", where);
    read_text(w, "page", where, s.page);
    read_text(w, "title", where, s.title);
    read_size(w, "width", where, s.width);
    read_size(w, "height", where, s.height);
    read_flag(w, "resizable", where, s.resizable);
    read_flag(w, "centred", where, s.centred);
    read_flag(w, "decorations", where, s.decorations);
    read_flag(w, "transparent", where, s.transparent);
    read_flag(w, "always_on_top", where, s.always_on_top);
    read_flag(w, "all_workspaces", where, s.all_workspaces);
    read_flag(w, "shadow", where, s.shadow);
    read_flag(w, "visible", where, s.visible);
    read_flag(w, "focused", where, s.focused);
    read_flag(w, "skip_taskbar", where, s.skip_taskbar);
    read_flag(w, "create_at_start", where, out.create_at_start);
    return out;
}

StatusBarItemSpec read_item(const nlohmann::json& t, const std::string& where,
                            std::span<const EmbeddedImage> images) {
    object(t, where.substr(0, where.size() - 1));
    reject_unknown(t, {"id", "icon", "icon_as_template", "title", "tooltip", "menu_on_left_click"}, where);
    StatusBarItemSpec out;
    out.id = text(t, "id", where);
    std::optional<std::string> icon_path;
    read_optional_text(t, "icon", where, icon_path);
    if (icon_path) {
        out.icon = find_icon(images, *icon_path);
        // An icon that is named but not among the images is an error here, unlike the default
        // window icon in read_manifest, which is simply left unset.
        if (!out.icon) {
            throw Invalid("icon \"" + *icon_path + "\" of status-bar item \"" + out.id +
                          "\" was not embedded");
        }
    }
    read_flag(t, "icon_as_template", where, out.icon_as_template);
    read_optional_text(t, "title", where, out.title);
    read_optional_text(t, "tooltip", where, out.tooltip);
    read_flag(t, "menu_on_left_click", where, out.menu_on_left_click);
    return out;
}

Context read_manifest(const nlohmann::json& doc, const ContextSources& sources) {
    object(doc, "manifest");
    Context ctx;
    const auto& product = object(member(doc, "product", ""), "product");
    ctx.package.product_name = text(product, "name", "product.");
    ctx.identifier = text(product, "identifier", "product.");
    read_text(product, "description", "product.", ctx.package.description);
    read_text(product, "package_name", "product.", ctx.package.package_name);
    read_text(product, "authors", "product.", ctx.package.authors);

    if (const auto* build = optional(doc, "build")) {
        object(*build, "build");
        if (const auto* icons = optional(*build, "bundle_icons")) {
            // The order of the tests matters: element 0 may be looked at only once the value is
            // known to be a non-empty array. Only the first entry is checked and used.
            if (!icons->is_array() || (!icons->empty() && !(*icons)[0].is_string())) {
                throw Invalid("\"build.bundle_icons\" must be an array of paths");
            }
            if (!icons->empty()) {
                ctx.default_window_icon = find_icon(sources.images, (*icons)[0].get<std::string>());
            }
        }
    }

    if (const auto* windows = optional(doc, "windows")) {
        if (!windows->is_array()) {
            throw Invalid("\"windows\" must be an array");
        }
        for (std::size_t i = 0; i < windows->size(); ++i) {
            ctx.windows.push_back(read_window((*windows)[i], "windows[" + std::to_string(i) + "]."));
        }
    }
    if (const auto* items = optional(doc, "status_bar_items")) {
        if (!items->is_array()) {
            throw Invalid("\"status_bar_items\" must be an array");
        }
        for (std::size_t i = 0; i < items->size(); ++i) {
            ctx.status_bar_items.push_back(
                read_item((*items)[i], "status_bar_items[" + std::to_string(i) + "].", sources.images));
        }
    }
    return ctx;
}

} // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    try {
        return parse_version(text);
    } catch (const Invalid& e) {
        return make_error("Invalid version \"" + std::string(text) + "\": " + e.what());
    }
}

// Reverses parse: empty parts are left out along with their '-' or '+'.
std::string SemanticVersion::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) {
        out += "-" + pre_release;
    }
    if (!build.empty()) {
        out += "+" + build;
    }
    return out;
}

Result<Context> Context::create(const ContextSources& sources) {
    // With exceptions off, malformed JSON comes back as a discarded value, which must be tested
    // before any lookup.
    nlohmann::json doc = nlohmann::json::parse(sources.manifest_json, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        return make_error("Invalid manifest: not valid JSON");
    }
    Context ctx;
    std::string version_text;
    try {
        ctx = read_manifest(doc, sources);
        // Runs after read_manifest, which has already made sure that "product" is an object.
        version_text = text(member(doc, "product", ""), "version", "product.");
    } catch (const Invalid& e) {
        return make_error(std::string("Invalid manifest: ") + e.what());
    }
    // Parsed outside the try block because it reports through its own Result, so a bad version
    // reads "Invalid version ..." without the manifest prefix.
    auto version = SemanticVersion::parse(version_text);
    if (!version) {
        return std::move(version).take_error();
    }
    ctx.package.version = std::move(version).value();

    auto capability = Capability::from_json(sources.capability_json);
    if (!capability) {
        return std::move(capability).take_error();
    }
    ctx.capability = std::move(capability).value();
    ctx.assets = sources.assets;
    ctx.scripts = sources.scripts;
    return ctx;
}

} // namespace shell
