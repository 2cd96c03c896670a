#include "Wrap.h"

#include "CutInstaller.h"
#include "IconFile.h"
#include "InstallerTempSetting.h"
#include "LauncherContents.h"
#include "InstallerPackage.h"
#include "LauncherImage.h"
#include "OutputFile.h"
#include "PeImage.h"
#include "RecordedDigest.h"
#include "ResourceTree.h"
#include "Text.h"
#include "VersionRecord.h"
#include "WrapError.h"

#include <algorithm>
#include <array>
#include <optional>

namespace wrap {

namespace fs = std::filesystem;

#ifdef _WIN32
const char kToolName[] = "launcher-wrap.exe";
#else
const char kToolName[] = "launcher-wrap";
#endif
const char kToolVersion[] = LAUNCHER_WRAP_VERSION;

std::string usage() {
    const std::string name = kToolName;
    const std::string indent(name.size() + 8, ' ');
    return "usage: " + name + " --installer FILE --output FILE [--icon FILE.ico]\n" + indent +
           "[--product-name TEXT] [--product-version N.N.N.N] [--company TEXT]\n" + indent +
           "[--description TEXT] [--copyright TEXT] [--installer-temp private|user]\n" + indent +
           "[--template FILE]\n"
           "       " + name + " --inspect LAUNCHER [--json]\n"
           "       " + name + " --extract LAUNCHER --output FILE\n"
           "       " + name + " --check-installer FILE\n"
           "       " + name + " --version\n"
           "Writes a launcher that carries FILE (a Windows executable or a Windows Installer package),\n"
           "from the prebuilt launcher installed beside this tool\n"
           "(../share/pmk-launcher/launcher.exe, or --template). Options not given keep the prebuilt\n"
           "launcher's icon and version texts; an empty value counts as not given. SOURCE_DATE_EPOCH,\n"
           "when set, is the launcher's time stamp. --installer-temp private gives the installer a TEMP of its\n"
           "own inside the launcher's administrators-only directory; user (the default) leaves it the user's.\n"
           "--inspect prints what a launcher carries (--json: as one JSON object); --extract writes\n"
           "its installer back to FILE, byte for byte. --check-installer says whether FILE would be\n"
           "wrapped, by the same check as the wrapping.\n"
           "Exits with 0 when done, 1 when anything was refused or failed (one line on stderr).\n";
}

namespace {

// Version texts are single lines that every tool shows in full.
constexpr std::size_t kMaxTextBytes = 256;

struct Option {
    const char* name;
    std::string WrapRequest::*field;
};

// The options of the wrapping; --output also names what --extract writes.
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
    {"--installer-temp", &WrapRequest::installerTemp},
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

// Whole seconds since 1970, as the header's 32-bit field holds them.
std::optional<std::uint32_t> timeStampOf(const std::string& epoch) {
    if (epoch.empty()) {
        return std::nullopt;
    }
    const bool digits = epoch.size() <= 10 && epoch.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoull(epoch) > 0xFFFFFFFFull) {
        throw WrapError("SOURCE_DATE_EPOCH " + printable(epoch) +
                        " is not a time an image can carry (whole seconds since 1970, at most 4294967295)");
    }
    return static_cast<std::uint32_t>(std::stoull(epoch));
}

// Reads back what was written before it is put in place: the payload where
// it was put and of its size, the manifest, the version record and the icon
// group, all found through the written file's own resource directory.
// `path` opens the written file; `output` is where it goes, as messages name it.
void verifyWritten(const fs::path& path, const fs::path& output, const LauncherImage& image, std::uint64_t payloadSize,
                   bool iconExpected, InstallerTemp installerTemp, const Digest& digest) {
    InputFile written(path, "the launcher written for");
    const std::vector<ResourceEntry> directory = readResourceDirectory(written, readHeaders(written));
    requireLauncherShape(written, directory);
    const auto has = [&](std::uint16_t type, std::uint16_t name) { return entriesOf(directory, type, name).size() == 1; };
    const std::vector<const ResourceEntry*> payload = entriesOf(directory, kDataType, kPayloadId);
    if (payload.size() != 1 || payload.front()->location.size != payloadSize ||
        payload.front()->location.offset != image.payloadFileOffset()) {
        throw WrapError("the launcher written for " + quoted(output) +
                        " does not carry the installer where it was written; nothing was put in place");
    }
    if (!has(kManifestType, kManifestId) || !has(kVersionType, kVersionId) ||
        (iconExpected && !has(kIconGroupType, kIconGroupId))) {
        throw WrapError("the launcher written for " + quoted(output) + " lost resources; nothing was put in place");
    }
    if (readInstallerTemp(written, directory) != installerTemp) {
        throw WrapError("the launcher written for " + quoted(output) +
                        " does not carry its installer-temp setting; nothing was put in place");
    }
    if (readRecordedDigest(written, directory) != digest) {
        throw WrapError("the launcher written for " + quoted(output) +
                        " does not carry its installer's digest; nothing was put in place");
    }
}

} // namespace

Command parseCommand(const std::vector<std::string>& arguments) {
    Command command;
    std::vector<std::string> seen;
    const std::string help = std::string(" (see ") + kToolName + " --help)";
    const auto once = [&](const std::string& name) {
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            throw WrapError("option " + name + " is given twice");
        }
        seen.push_back(name);
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h" || argument == "/?") {
            command.action = Command::Action::Help;
            return command;
        }
        if (argument == "--version") {
            command.action = Command::Action::Version;
            return command;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const auto value = [&]() -> std::string {
            if (equals != std::string::npos) {
                return argument.substr(equals + 1);
            }
            if (i + 1 < arguments.size()) {
                return arguments[++i];
            }
            throw WrapError("option " + name + " needs a value");
        };
        if (name == "--json") {
            if (equals != std::string::npos) {
                throw WrapError("option --json takes no value");
            }
            once(name);
            command.json = true;
            continue;
        }
        if (name == "--inspect" || name == "--extract" || name == "--check-installer") {
            once(name);
            if (command.action != Command::Action::Wrap) {
                throw WrapError("--inspect, --extract and --check-installer do not go together" + help);
            }
            if (name == "--check-installer") {
                command.action = Command::Action::Check;
                command.request.installer = value();
            } else {
                command.action = name == "--inspect" ? Command::Action::Inspect : Command::Action::Extract;
                command.launcher = value();
            }
            continue;
        }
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
        once(name);
        command.request.*option->field = value();
    }
    // Each action takes its own options only.
    const auto fits = [&](const std::string& name) {
        switch (command.action) {
        case Command::Action::Inspect:
            return name == "--inspect" || name == "--json";
        case Command::Action::Extract:
            return name == "--extract" || name == "--output";
        case Command::Action::Check:
            return name == "--check-installer";
        default:
            return name != "--json";
        }
    };
    for (const std::string& name : seen) {
        if (!fits(name)) {
            const char* action = command.action == Command::Action::Inspect   ? "--inspect"
                                 : command.action == Command::Action::Extract ? "--extract"
                                 : command.action == Command::Action::Check   ? "--check-installer"
                                                                              : "wrapping (--json goes with --inspect)";
            throw WrapError("option " + name + " does not go with " + action + help);
        }
    }
    return command;
}

std::string runCommand(const Command& command, const fs::path& tool, std::vector<std::string>* warnings) {
    switch (command.action) {
    case Command::Action::Help:
        return usage();
    case Command::Action::Version:
        return std::string(kToolName) + " " + kToolVersion + "\n";
    case Command::Action::Inspect: {
        const LauncherContents contents = inspectLauncher(fullPath(command.launcher));
        return command.json ? inspectionJson(contents) : inspectionText(contents);
    }
    case Command::Action::Extract: {
        if (command.request.output.empty()) {
            throw WrapError("no output given: use --output path\\to\\setup.exe");
        }
        const LauncherContents contents = extractInstaller(fullPath(command.launcher), fullPath(command.request.output));
        return "Wrote " + command.request.output + " (" + std::to_string(contents.size) + " bytes, SHA-256 " +
               contents.sha256 + ") from " + command.launcher + "\n";
    }
    case Command::Action::Check: {
        InputFile installer(fullPath(command.request.installer), "installer");
        const std::string kind = checkInstaller(installer, warnings);
        if (const std::string warning = nestedLauncherWarning(installer); !warning.empty() && warnings != nullptr) {
            warnings->push_back(warning);
        }
        return installer.describe() + " can be wrapped: " + kind + "\n";
    }
    case Command::Action::Wrap:
        break;
    }
    wrapLauncher(command.request, tool, warnings);
    return "Wrote " + command.request.output + " around " + command.request.installer + "\n";
}

std::string checkInstaller(InputFile& installer, std::vector<std::string>* warnings) {
    if (installer.size() == 0) {
        throw WrapError(installer.describe() + " is empty");
    }
    // A resource's size is a 32-bit field; the launcher's own code and
    // resources take a little more of an image's room (LauncherImage).
    if (installer.size() > 0xFFFFFFFFull) {
        throw WrapError(installer.describe() + " is too large to embed (" + std::to_string(installer.size()) +
                        " bytes; a resource holds at most 4294967295)");
    }
    if (hasCompoundFileSignature(installer)) {
        checkInstallerPackage(installer);
        return "Windows Installer package";
    }
    const PeHeaders headers = checkWindowsProgram(installer);
    const std::vector<std::string> found = checkProgramIsWhole(installer, headers);
    if (warnings != nullptr) {
        warnings->insert(warnings->end(), found.begin(), found.end());
    }
    const std::string kind = std::string("executable, ") + (headers.magic == kPe32PlusMagic ? "64" : "32") + "-bit (" +
                             machineName(headers.machine) + ")";
    // An ARM64 installer runs only on Windows on ARM, where the x86-64
    // launcher runs emulated and starts it natively.
    return headers.machine == kMachineArm64 ? kind + ", for Windows on ARM" : kind;
}

fs::path defaultTemplatePath(const fs::path& tool) {
    return (tool.parent_path().parent_path() / "share" / "pmk-launcher" / "launcher.exe").lexically_normal();
}

std::string nestedLauncherWarning(InputFile& installer) {
    if (!isLauncherOfThisProject(installer)) {
        return {};
    }
    return installer.describe() + " is itself a launcher of this project: the launcher would run it, and it " +
           "extracts and runs the installer it carries (launcher-wrap --extract gives that one back, to wrap it alone)";
}

void wrapLauncher(const WrapRequest& request, const fs::path& tool, std::vector<std::string>* warnings) {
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
    const std::optional<std::uint32_t> timeStamp = timeStampOf(request.sourceDateEpoch);
    const std::optional<InstallerTemp> installerTemp =
        request.installerTemp.empty() ? InstallerTemp::User : installerTempFromName(request.installerTemp);
    if (!installerTemp) {
        throw WrapError("--installer-temp " + printable(request.installerTemp) + " is not private or user");
    }

    const fs::path installer = fullPath(request.installer);
    const fs::path output = fullPath(request.output);
    const fs::path icon = request.icon.empty() ? fs::path() : fullPath(request.icon);
    const fs::path templatePath = request.templatePath.empty() ? defaultTemplatePath(tool) : fullPath(request.templatePath);

    InputFile payload(installer, "installer");
    checkInstaller(payload, warnings);
    if (const std::string warning = nestedLauncherWarning(payload); !warning.empty() && warnings != nullptr) {
        warnings->push_back(warning);
    }

    std::vector<IconImage> images;
    if (!icon.empty()) {
        InputFile file(icon, "icon");
        if (file.size() > kMaxIconFile) {
            throw WrapError(file.describe() + " is " + std::to_string(file.size()) + " bytes; an icon file takes at most " +
                            std::to_string(kMaxIconFile));
        }
        images = parseIconFile(file.read(0, static_cast<std::size_t>(file.size()), "the icon"), fromPath(icon));
    }

    InputFile templateFile(templatePath, "template");
    const PeHeaders headers = readHeaders(templateFile);
    // What the new launcher takes over: everything but the payload and its
    // digest, the installer-temp setting (this request's alone), the version
    // record (rebuilt) and the icon when another is given.
    const std::vector<ResourceEntry> templateDirectory = readResourceDirectory(templateFile, headers);
    requireLauncherShape(templateFile, templateDirectory);
    std::vector<Resource> resources =
        readResources(templateFile, templateDirectory, [&](std::uint16_t type, std::uint16_t name) {
            if (type == kDataType) {
                return name != kPayloadId && name != kInstallerTempId && name != kDigestId;
            }
            if (type == kIconType || type == kIconGroupType) {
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

    if (*installerTemp == InstallerTemp::Private) {
        resources.push_back({ResourceId::of(kDataType), ResourceId::of(kInstallerTempId), kLanguage, 0,
                             kPrivateInstallerTempText});
    }

    // The installer's digest, which the launcher checks as it writes the
    // installer out: zeros here, set once the installer has been streamed.
    resources.push_back({ResourceId::of(kDataType), ResourceId::of(kDigestId), kLanguage, 0,
                         std::string(installer_digest_format::kSize, '\0')});

    const LauncherImage image(headers, templateFile.describe(), resources, payload.size());
    if (payload.size() > image.largestPayload()) {
        throw WrapError(payload.describe() + " is too large to embed (" + std::to_string(payload.size()) +
                        " bytes; a launcher carries at most " + std::to_string(image.largestPayload()) + ")");
    }

    createOutputDirectory(output.parent_path());
    TemporaryFile temporary(output);
    const Digest digest = image.write(templateFile, payload, temporary.output(), timeStamp);
    // As runnable as the template (on Linux: executable where it is), but
    // never read-only, as an installed template may be; the permissions
    // are the ones read when the template was opened.
    temporary.output().setPermissions(templateFile.permissions() | fs::perms::owner_read | fs::perms::owner_write);
    temporary.complete();
    verifyWritten(temporary.readablePath(), output, image, payload.size(), iconGroup, *installerTemp, digest);
    temporary.moveTo(output, "the launcher");
}

} // namespace wrap
