#include "Wrap.h"

#include "IconFile.h"
#include "InstallerPackage.h"
#include "LauncherImage.h"
#include "PeImage.h"
#include "ResourceTree.h"
#include "Text.h"
#include "VersionRecord.h"
#include "WrapError.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>

namespace wrap {

namespace fs = std::filesystem;

#ifdef _WIN32
const char kToolName[] = "launcher-wrap.exe";
#else
const char kToolName[] = "launcher-wrap";
#endif

std::string usage() {
    const std::string name = kToolName;
    const std::string indent(name.size() + 8, ' ');
    return "usage: " + name + " --installer FILE --output FILE [--icon FILE.ico]\n" + indent +
           "[--product-name TEXT] [--product-version N.N.N.N] [--company TEXT]\n" + indent +
           "[--description TEXT] [--copyright TEXT] [--template FILE]\n"
           "Writes a launcher that carries FILE (a Windows executable or a Windows Installer package),\n"
           "from the prebuilt launcher installed beside this tool\n"
           "(../share/pmk-launcher/launcher.exe, or --template). Options not given keep the prebuilt\n"
           "launcher's icon and version texts; an empty value counts as not given.\n";
}

namespace {

// Version texts are single lines that every tool shows in full.
constexpr std::size_t kMaxTextBytes = 256;

struct Option {
    const char* name;
    std::string WrapRequest::*field;
};

const Option kOptions[] = {
    {"--installer", &WrapRequest::installer},
    {"--output", &WrapRequest::output},
    {"--icon", &WrapRequest::icon},
    {"--template", &WrapRequest::templatePath},
    {"--product-name", &WrapRequest::productName},
    {"--product-version", &WrapRequest::productVersion},
    {"--company", &WrapRequest::company},
    {"--description", &WrapRequest::description},
    {"--copyright", &WrapRequest::copyright},
};

void checkText(const char* option, const std::string& value) {
    for (const char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            throw WrapError(std::string(option) + " " + printable(value) + " holds a control character");
        }
    }
    if (!isValidText(value)) {
        throw WrapError(std::string(option) + " " + printable(value) + " is not valid Unicode text");
    }
    if (value.size() > kMaxTextBytes) {
        throw WrapError(std::string(option) + " " + printable(value) + " is longer than " +
                        std::to_string(kMaxTextBytes) + " bytes");
    }
}

fs::path fullPath(const std::string& text) {
    std::error_code error;
    const fs::path path = fs::absolute(toPath(text), error);
    if (error) {
        throw WrapError("path " + printable(text) + " is not valid: " + errorText(error));
    }
    return path;
}

// Whether two paths name one file, also through another spelling or a link.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return a == b || fs::equivalent(a, b, error);
}

std::string originalFileName(const fs::path& output) {
    std::string name = fromPath(output.filename());
    if (name.size() >= 4) {
        std::string extension = name.substr(name.size() - 4);
        for (char& c : extension) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (extension == ".exe") {
            name.resize(name.size() - 4);
        }
    }
    return name + ".exe";
}

void createDirectories(const fs::path& directory) {
    std::error_code error;
    const fs::file_status status = fs::status(directory, error);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) {
            throw WrapError("output directory " + quoted(directory) + " is a file");
        }
        return;
    }
    fs::create_directories(directory, error);
    if (error) {
        throw WrapError("cannot create the output directory " + quoted(directory) + ": " + errorText(error));
    }
}

// Deletes the temporary file unless the launcher was put in place.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& output) {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
            fs::path candidate = output;
            candidate += suffix;
            std::error_code error;
            if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) {
                path = candidate;
                return;
            }
        }
        throw WrapError("cannot find a free temporary name beside " + quoted(output));
    }
    ~TemporaryFile() {
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void dismiss() { path.clear(); }

    fs::path path;
};

// Reads back what was written before it is put in place: the payload where
// it was put and of its size, the manifest, the version record and the icon
// group, all found through the written file's own resource directory.
void verifyWritten(const fs::path& path, const LauncherImage& image, std::uint64_t payloadSize, bool iconExpected) {
    InputFile written(path, "written launcher");
    const PeHeaders headers = readHeaders(written);
    ResourceLocation payload;
    if (!locateResource(written, headers, kDataType, kPayloadId, payload) || payload.size != payloadSize ||
        payload.offset != image.payloadFileOffset()) {
        throw WrapError("the written launcher " + quoted(path) +
                        " does not carry the installer where it was written; nothing was put in place");
    }
    ResourceLocation found;
    if (!locateResource(written, headers, kManifestType, kManifestId, found) ||
        !locateResource(written, headers, kVersionType, kVersionId, found) ||
        (iconExpected && !locateResource(written, headers, kIconGroupType, kIconGroupId, found))) {
        throw WrapError("the written launcher " + quoted(path) + " lost resources; nothing was put in place");
    }
}

} // namespace

std::optional<WrapRequest> parseArguments(const std::vector<std::string>& arguments) {
    WrapRequest request;
    std::vector<const Option*> seen;
    const std::string help = std::string(" (see ") + kToolName + " --help)";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h" || argument == "/?") {
            return std::nullopt;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const Option* option = nullptr;
        for (const Option& candidate : kOptions) {
            if (name == candidate.name) {
                option = &candidate;
            }
        }
        if (option == nullptr) {
            throw WrapError(argument.compare(0, 2, "--") == 0 ? "unknown option " + printable(name) + help
                                                              : "unexpected argument " + printable(argument) + help);
        }
        for (const Option* earlier : seen) {
            if (earlier == option) {
                throw WrapError("option " + name + " is given twice");
            }
        }
        seen.push_back(option);
        if (equals != std::string::npos) {
            request.*option->field = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            request.*option->field = arguments[++i];
        } else {
            throw WrapError("option " + name + " needs a value");
        }
    }
    return request;
}

fs::path defaultTemplatePath(const fs::path& tool) {
    return (tool.parent_path().parent_path() / "share" / "pmk-launcher" / "launcher.exe").lexically_normal();
}

void wrapLauncher(const WrapRequest& request, const fs::path& tool) {
    // Cheap checks first, so that a typo costs no reading of large files.
    if (request.installer.empty()) {
        throw WrapError("no installer given: use --installer path\\to\\setup.exe");
    }
    if (request.output.empty()) {
        throw WrapError("no output given: use --output path\\to\\launcher.exe");
    }
    std::array<std::uint16_t, 4> numbers{};
    if (!request.productVersion.empty() && !parseVersionNumbers(request.productVersion, numbers)) {
        throw WrapError("--product-version " + printable(request.productVersion) +
                        " is not four dotted numbers, each 0 to 65535");
    }
    checkText("--product-name", request.productName);
    checkText("--product-version", request.productVersion);
    checkText("--company", request.company);
    checkText("--description", request.description);
    checkText("--copyright", request.copyright);

    const fs::path installer = fullPath(request.installer);
    const fs::path output = fullPath(request.output);
    const fs::path icon = request.icon.empty() ? fs::path() : fullPath(request.icon);
    const fs::path templatePath = request.templatePath.empty() ? defaultTemplatePath(tool) : fullPath(request.templatePath);

    InputFile payload(installer, "installer");
    if (payload.size() == 0) {
        throw WrapError(payload.describe() + " is empty");
    }
    if (hasCompoundFileSignature(payload)) {
        checkInstallerPackage(payload);
    } else {
        checkWindowsExecutable(payload);
    }

    std::vector<IconImage> images;
    if (!icon.empty()) {
        InputFile file(icon, "icon");
        images = parseIconFile(file.read(0, static_cast<std::size_t>(file.size()), "the icon"), fromPath(icon));
    }

    InputFile templateFile(templatePath, "template");
    const PeHeaders headers = readHeaders(templateFile);
    // What the new launcher takes over: everything but the payload, the
    // version record (rebuilt) and the icon when another is given.
    std::vector<Resource> resources =
        readResources(templateFile, headers, [&](const ResourceId& type, const ResourceId& name) {
            if (type.is(kDataType)) {
                return !name.is(kPayloadId);
            }
            if (type.is(kIconType) || type.is(kIconGroupType)) {
                return images.empty();
            }
            return true;
        });
    const Resource* versionResource = nullptr;
    bool manifest = false;
    bool iconGroup = !images.empty();
    for (const Resource& resource : resources) {
        versionResource = resource.type.is(kVersionType) && resource.name.is(kVersionId) ? &resource : versionResource;
        manifest = manifest || (resource.type.is(kManifestType) && resource.name.is(kManifestId));
        iconGroup = iconGroup || (resource.type.is(kIconGroupType) && resource.name.is(kIconGroupId));
    }
    if (!manifest || versionResource == nullptr) {
        throw WrapError(templateFile.describe() + " is not a launcher (it has no manifest or version record)");
    }
    VersionRecord version = parseVersionRecord(versionResource->bytes.data(), versionResource->bytes.size(),
                                               templateFile.describe());

    std::error_code error;
    if (fs::is_directory(output, error)) {
        throw WrapError("output " + quoted(output) + " is a directory; give the launcher's file name");
    }
    // Writing over an input would destroy it: the rename at the end replaces
    // whatever is at the output.
    const std::pair<const char*, const fs::path*> inputs[] = {
        {"installer", &installer}, {"icon", &icon}, {"template", &templatePath}};
    for (const auto& [role, path] : inputs) {
        if (!path->empty() && sameFile(output, *path)) {
            throw WrapError("output " + quoted(output) + " is the " + role + " itself; give another file name");
        }
    }

    const std::pair<const char16_t*, const std::string*> texts[] = {{u"ProductName", &request.productName},
                                                                   {u"CompanyName", &request.company},
                                                                   {u"FileDescription", &request.description},
                                                                   {u"LegalCopyright", &request.copyright},
                                                                   {u"FileVersion", &request.productVersion},
                                                                   {u"ProductVersion", &request.productVersion}};
    for (const auto& [key, text] : texts) {
        if (!text->empty()) {
            version.setString(key, utf16(*text));
        }
    }
    if (!request.productVersion.empty()) {
        version.setVersionNumbers(numbers);
    }
    version.setString(u"OriginalFilename", utf16(originalFileName(output)));
    // The rebuilt record replaces the template's in its place.
    for (Resource& resource : resources) {
        if (resource.type.is(kVersionType) && resource.name.is(kVersionId)) {
            resource.bytes = buildVersionRecord(version);
            resource.language = kLanguage;
        }
    }
    if (!images.empty()) {
        std::uint16_t id = kFirstIconId;
        for (const IconImage& image : images) {
            resources.push_back({ResourceId::of(kIconType), ResourceId::of(id++), kLanguage, 0, image.bytes});
        }
        resources.push_back({ResourceId::of(kIconGroupType), ResourceId::of(kIconGroupId), kLanguage, 0,
                             iconGroupResource(images, kFirstIconId)});
    }

    const LauncherImage image(headers, templateFile.describe(), resources, payload.size());
    if (payload.size() > image.largestPayload()) {
        throw WrapError(payload.describe() + " is too large to embed (" + std::to_string(payload.size()) +
                        " bytes; a launcher carries at most " + std::to_string(image.largestPayload()) + ")");
    }

    createDirectories(output.parent_path());
    TemporaryFile temporary(output);
    {
        errno = 0;
        std::ofstream out(temporary.path, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw WrapError("cannot create " + quoted(temporary.path) + ": " + lastErrorText());
        }
        image.write(templateFile, payload, out, quoted(temporary.path));
        out.close();
        if (!out) {
            throw WrapError("cannot write " + quoted(temporary.path) + ": " + lastErrorText());
        }
    }
    verifyWritten(temporary.path, image, payload.size(), iconGroup);
    // As runnable as the template (on Linux: executable where it is), but
    // never read-only, as an installed template may be.
    fs::permissions(temporary.path,
                    fs::status(templatePath, error).permissions() | fs::perms::owner_read | fs::perms::owner_write,
                    error);

    fs::rename(temporary.path, output, error);
    if (error) {
        throw WrapError("cannot put the launcher in place at " + quoted(output) + ": " + errorText(error));
    }
    temporary.dismiss();
}

} // namespace wrap
