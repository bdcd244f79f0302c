// zelk-embed: turns files into a C++ source file that compiles them into the program.
//
//   zelk-embed pages  OUT.cpp FUNCTION BASE_DIR [NAME=]FILE...
//                                                        Brotli-compressed asset table, keys "/<path>"
//                                                        relative to BASE_DIR, or "/NAME";
//                                                        defines const shell::AssetTable& FUNCTION()
//   zelk-embed texts  OUT.cpp FUNCTION [NAME=]FILE...     text files unchanged, in the order given (NAME
//                                                        defaults to the file name);
//                                                        defines std::span<const shell::EmbeddedText>
//                                                        FUNCTION()
//   zelk-embed images OUT.cpp FUNCTION NAME=FILE.png...   PNG files decoded to RGBA, each with its shape as
//                                                        a symbolic SVG;
//                                                        defines std::span<const shell::EmbeddedImage>
//                                                        FUNCTION()
//
// FUNCTION may be qualified ("zelk::embedded_pages"). The output is written only when its content changed,
// so an unchanged page does not rebuild the library that holds it.

#include <brotli/encode.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <png.h>
#include <shell/tray.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Named {
    std::string name;
    fs::path file;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string compress(const std::string& data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) {
        size = data.size() + 1024;
    }
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string pixels;
};

Rgba decode_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        throw std::runtime_error("cannot decode " + path.string() + ": " + image.message);
    }
    image.format = PNG_FORMAT_RGBA;
    Rgba out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        throw std::runtime_error("cannot decode " + path.string() + ": " + message);
    }
    return out;
}

// A C++ string literal; octal escapes are used because hex escapes would swallow following hex digits.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    out += '"';
    return out;
}

// Emits "static const unsigned char NAME[] = {...};" and returns the expression of its string_view.
std::string emit_bytes(std::ostream& out, const std::string& name, std::string_view bytes) {
    out << "const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 20 == 0 ? "\n    " : " ") << static_cast<unsigned>(static_cast<unsigned char>(bytes[i]))
            << ',';
    }
    if (bytes.empty()) {
        out << "0"; // an array cannot be empty; the view below has length 0
    }
    out << "\n};\n";
    return "std::string_view(reinterpret_cast<const char*>(" + name + "), " + std::to_string(bytes.size()) +
           ")";
}

struct Function {
    std::string ns;   // "zelk" or empty
    std::string name; // "embedded_pages"
};

Function split_function(const std::string& qualified) {
    auto pos = qualified.rfind("::");
    if (pos == std::string::npos) {
        return {"", qualified};
    }
    return {qualified.substr(0, pos), qualified.substr(pos + 2)};
}

Named parse_named(const std::string& arg) {
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
        return {fs::path(arg).filename().string(), arg};
    }
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

void write_if_changed(const fs::path& path, const std::string& content) {
    std::error_code ec;
    if (fs::exists(path, ec) && read_file(path) == content) {
        return;
    }
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void open_function(std::ostream& out, const Function& fn, const std::string& signature) {
    if (!fn.ns.empty()) {
        out << "namespace " << fn.ns << " {\n\n";
    }
    out << signature << " {\n";
}

void close_function(std::ostream& out, const Function& fn) {
    out << "}\n";
    if (!fn.ns.empty()) {
        out << "\n} // namespace " << fn.ns << "\n";
    }
}

std::string gen_pages(const Function& fn, const fs::path& base, const std::vector<std::string>& files) {
    std::ostringstream out;
    out << "// Generated by zelk-embed; do not edit.\n#include <shell/assets.hpp>\n\n#include <string_view>\n"
           "#include <vector>\n\nnamespace {\n";
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // A file from outside the pages folder (a library the pages load) is given its key as NAME=FILE.
        fs::path file;
        std::string key;
        if (auto eq = files[i].find('='); eq != std::string::npos) {
            file = files[i].substr(eq + 1);
            key = "/" + files[i].substr(0, eq);
        } else {
            file = files[i];
            key = "/" + fs::relative(file, base).generic_string();
        }
        std::string view = emit_bytes(out, "page_" + std::to_string(i), compress(read_file(file)));
        rows.push_back("        {" + literal(key) + ", " + view + "},\n");
    }
    out << "} // namespace\n\n";
    open_function(out, fn, "const shell::AssetTable& " + fn.name + "()");
    out << "    static const shell::AssetTable table(std::vector<shell::AssetEntry>{\n";
    for (const auto& row : rows) {
        out << row;
    }
    out << "    });\n    return table;\n";
    close_function(out, fn);
    return out.str();
}

std::string gen_texts(const Function& fn, const std::vector<std::string>& args) {
    std::ostringstream out;
    out << "// Generated by zelk-embed; do not edit.\n#include <shell/assets.hpp>\n\n#include <span>\n"
           "#include <string_view>\n\nnamespace {\n";
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < args.size(); ++i) {
        Named named = parse_named(args[i]);
        std::string view = emit_bytes(out, "text_" + std::to_string(i), read_file(named.file));
        rows.push_back("        {" + literal(named.name) + ", " + view + "},\n");
    }
    out << "} // namespace\n\n";
    open_function(out, fn, "std::span<const shell::EmbeddedText> " + fn.name + "()");
    if (rows.empty()) {
        out << "    return {};\n";
    } else {
        out << "    static const shell::EmbeddedText texts[] = {\n";
        for (const auto& row : rows) {
            out << row;
        }
        out << "    };\n    return texts;\n";
    }
    close_function(out, fn);
    return out.str();
}

std::string gen_images(const Function& fn, const std::vector<std::string>& args) {
    std::ostringstream out;
    out << "// Generated by zelk-embed; do not edit.\n#include <shell/assets.hpp>\n\n#include <span>\n"
           "#include <string_view>\n\nnamespace {\n";
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < args.size(); ++i) {
        Named named = parse_named(args[i]);
        Rgba image = decode_png(named.file);
        std::string view = emit_bytes(out, "image_" + std::to_string(i), image.pixels);
        // The shape for hosts that draw template images in their own colour, made here so the program
        // carries it ready to write out.
        std::string svg = shell::make_symbolic_svg(image.width, image.height,
                                                   reinterpret_cast<const std::uint8_t*>(image.pixels.data()),
                                                   image.pixels.size());
        std::string svg_view = emit_bytes(out, "symbolic_" + std::to_string(i), svg);
        rows.push_back("        {" + literal(named.name) + ", " + std::to_string(image.width) + ", " +
                       std::to_string(image.height) + ", " + view + ", " + svg_view + "},\n");
    }
    out << "} // namespace\n\n";
    open_function(out, fn, "std::span<const shell::EmbeddedImage> " + fn.name + "()");
    if (rows.empty()) {
        out << "    return {};\n";
    } else {
        out << "    static const shell::EmbeddedImage images[] = {\n";
        for (const auto& row : rows) {
            out << row;
        }
        out << "    };\n    return images;\n";
    }
    close_function(out, fn);
    return out.str();
}

int usage() {
    std::cerr << "usage: zelk-embed pages OUT.cpp FUNCTION BASE_DIR [NAME=]FILE...\n"
                 "       zelk-embed texts OUT.cpp FUNCTION [NAME=]FILE...\n"
                 "       zelk-embed images OUT.cpp FUNCTION NAME=FILE.png...\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3) {
        return usage();
    }
    const std::string& mode = args[0];
    fs::path out = args[1];
    Function fn = split_function(args[2]);
    try {
        std::string content;
        if (mode == "pages") {
            if (args.size() < 4) {
                return usage();
            }
            content = gen_pages(fn, args[3], {args.begin() + 4, args.end()});
        } else if (mode == "texts") {
            content = gen_texts(fn, {args.begin() + 3, args.end()});
        } else if (mode == "images") {
            content = gen_images(fn, {args.begin() + 3, args.end()});
        } else {
            return usage();
        }
        write_if_changed(out, content);
    } catch (const std::exception& e) {
        std::cerr << "zelk-embed: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
