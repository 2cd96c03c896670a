#include "Wrap.h"

#include "IconFile.h"
#include "InstallerPackage.h"
#include "PeImage.h"
#include "VersionRecord.h"
#include "WrapError.h"

#include <windows.h>

#include <array>
#include <cstring>

namespace wrap {

const char kUsage[] =
    "usage: launcher-wrap.exe --installer FILE --output FILE [--icon FILE.ico]\n"
    "                         [--product-name TEXT] [--product-version N.N.N.N] [--company TEXT]\n"
    "                         [--description TEXT] [--copyright TEXT] [--template FILE]\n"
    "Writes a launcher that carries FILE (a Windows executable or a Windows Installer package),\n"
    "from the prebuilt launcher installed beside this tool\n"
    "(..\\share\\pmk-launcher\\launcher.exe, or --template). Options not given keep the prebuilt\n"
    "launcher's icon and version texts; an empty value counts as not given.\n";

namespace {

// Resource types (RT_ICON, RT_RCDATA, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST)
// as numbers, and the numbers and language of a launcher's resources.
constexpr WORD kIconType = 3;
constexpr WORD kDataType = 10;
constexpr WORD kIconGroupType = 14;
constexpr WORD kVersionType = 16;
constexpr WORD kManifestType = 24;
constexpr WORD kLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr WORD kPayloadId = 100;
constexpr WORD kIconGroupId = 101;
constexpr WORD kFirstIconId = 1;
constexpr WORD kVersionId = 1;
constexpr WORD kManifestId = 1;
// Version texts are single lines that every tool shows in full.
constexpr std::size_t kMaxTextBytes = 256;

struct Option {
    const wchar_t* name;
    std::wstring WrapRequest::*field;
};

const Option kOptions[] = {
    {L"--installer", &WrapRequest::installer},
    {L"--output", &WrapRequest::output},
    {L"--icon", &WrapRequest::icon},
    {L"--template", &WrapRequest::templatePath},
    {L"--product-name", &WrapRequest::productName},
    {L"--product-version", &WrapRequest::productVersion},
    {L"--company", &WrapRequest::company},
    {L"--description", &WrapRequest::description},
    {L"--copyright", &WrapRequest::copyright},
};

// A value as a message shows it: control characters escaped, so that the
// message stays on one line.
std::string printable(const std::wstring& value) {
    std::wstring shown;
    for (wchar_t c : value) {
        if (c < 0x20 || c == 0x7F) {
            static const wchar_t digits[] = L"0123456789abcdef";
            shown += L"\\x";
            shown += digits[(c >> 4) & 0xF];
            shown += digits[c & 0xF];
        } else {
            shown += c;
        }
    }
    return "'" + utf8(shown) + "'";
}

void checkText(const wchar_t* option, const std::wstring& value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const wchar_t c = value[i];
        if (c < 0x20 || c == 0x7F) {
            throw WrapError(utf8(option) + " " + printable(value) + " holds a control character");
        }
        const bool high = c >= 0xD800 && c <= 0xDBFF;
        const bool low = c >= 0xDC00 && c <= 0xDFFF;
        if (low || (high && (i + 1 == value.size() || value[i + 1] < 0xDC00 || value[i + 1] > 0xDFFF))) {
            throw WrapError(utf8(option) + " " + printable(value) + " is not valid Unicode text");
        }
        if (high) {
            ++i;
        }
    }
    if (utf8(value).size() > kMaxTextBytes) {
        throw WrapError(utf8(option) + " " + printable(value) + " is longer than " + std::to_string(kMaxTextBytes) +
                        " bytes");
    }
}

std::wstring fullPath(const std::wstring& path) {
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        const DWORD code = ::GetLastError();
        throw WrapError("path " + quoted(path) + " is not valid: " + windowsErrorText(code));
    }
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    full.resize(length);
    return full;
}

std::wstring parentOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring leafOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

DWORD attributesOf(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

// The input files must be there, be files, and be readable.
void checkInputFile(const std::string& role, const std::wstring& path) {
    const DWORD attributes = attributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            throw WrapError(role + " " + quoted(path) + " does not exist");
        }
        throw WrapError(role + " " + quoted(path) + " cannot be read: " + windowsErrorText(code));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        throw WrapError(role + " " + quoted(path) + " is not a regular file");
    }
}

// Whether two paths name one file, also through another spelling or a link.
bool sameFile(const std::wstring& a, const std::wstring& b) {
    const auto identify = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
        const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        const BOOL ok = ::GetFileInformationByHandle(file, &info);
        ::CloseHandle(file);
        return ok != FALSE;
    };
    if (::lstrcmpiW(a.c_str(), b.c_str()) == 0) {
        return true;
    }
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return identify(a, first) && identify(b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

void createDirectories(const std::wstring& directory) {
    if (directory.empty()) {
        return;
    }
    const DWORD attributes = attributesOf(directory);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            throw WrapError("output directory " + quoted(directory) + " is a file");
        }
        return;
    }
    const std::wstring parent = parentOf(directory);
    // A drive root ("C:") or a share has no parent to create.
    if (!parent.empty() && parent != directory && parent.back() != L':') {
        createDirectories(parent);
    }
    if (!::CreateDirectoryW(directory.c_str(), nullptr)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_ALREADY_EXISTS) {
            throw WrapError("cannot create the output directory " + quoted(directory) + ": " +
                            windowsErrorText(code));
        }
    }
}

std::string readSmallFile(const std::string& role, const std::wstring& path) {
    MappedFile file(path, role);
    return std::string(reinterpret_cast<const char*>(file.data()), static_cast<std::size_t>(file.size()));
}

// A resource type or name: a number, or a text.
struct ResourceId {
    WORD number = 0;
    std::wstring text;

    static ResourceId of(LPCWSTR id) {
        return IS_INTRESOURCE(id) ? ResourceId{LOWORD(reinterpret_cast<ULONG_PTR>(id)), {}} : ResourceId{0, id};
    }
    LPCWSTR pointer() const { return text.empty() ? MAKEINTRESOURCEW(number) : text.c_str(); }
    bool is(WORD value) const { return text.empty() && number == value; }
};

struct Resource {
    ResourceId type;
    ResourceId name;
    WORD language = 0;
    const void* data = nullptr;
    DWORD size = 0;
};

// The resources of an image opened as data; the bytes stay valid while the
// object lives.
class ResourceImage {
public:
    ResourceImage(const std::wstring& path, const std::string& role) {
        module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (module == nullptr) {
            const DWORD code = ::GetLastError();
            throw WrapError(role + " " + quoted(path) + " cannot be opened as an image: " + windowsErrorText(code));
        }
    }
    ~ResourceImage() { ::FreeLibrary(module); }
    ResourceImage(const ResourceImage&) = delete;
    ResourceImage& operator=(const ResourceImage&) = delete;

    const Resource* find(WORD type, WORD name) {
        for (const Resource& resource : all()) {
            if (resource.type.is(type) && resource.name.is(name)) {
                return &resource;
            }
        }
        return nullptr;
    }

    const std::vector<Resource>& all() {
        if (!listed) {
            ::EnumResourceTypesW(module, &ResourceImage::onType, reinterpret_cast<LONG_PTR>(this));
            listed = true;
        }
        return resources;
    }

private:
    static BOOL CALLBACK onType(HMODULE module, LPWSTR type, LONG_PTR self) {
        ::EnumResourceNamesW(module, type, &ResourceImage::onName, self);
        return TRUE;
    }
    static BOOL CALLBACK onName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR self) {
        ::EnumResourceLanguagesW(module, type, name, &ResourceImage::onLanguage, self);
        return TRUE;
    }
    static BOOL CALLBACK onLanguage(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR self) {
        auto* image = reinterpret_cast<ResourceImage*>(self);
        const HRSRC found = ::FindResourceExW(module, type, name, language);
        const HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
        if (loaded != nullptr) {
            image->resources.push_back(Resource{ResourceId::of(type), ResourceId::of(name), language,
                                                ::LockResource(loaded), ::SizeofResource(module, found)});
        }
        return TRUE;
    }

    HMODULE module = nullptr;
    bool listed = false;
    std::vector<Resource> resources;
};

// Deletes the temporary file unless the launcher was put in place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::wstring& directory) {
        wchar_t name[MAX_PATH + 1] = {};
        if (::GetTempFileNameW(directory.c_str(), L"lwr", 0, name) == 0) {
            const DWORD code = ::GetLastError();
            throw WrapError("cannot create a temporary file in " + quoted(directory) + ": " +
                            windowsErrorText(code));
        }
        path = name;
    }
    ~TemporaryFile() {
        if (!path.empty()) {
            ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(path.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void dismiss() { path.clear(); }

    std::wstring path;
};

class ResourceUpdate {
public:
    explicit ResourceUpdate(const std::wstring& path) : path(path) {
        // Starting from an empty resource section and adding back what is
        // kept: removing single entries from an existing section is not
        // honoured by every implementation of these calls.
        handle = ::BeginUpdateResourceW(path.c_str(), TRUE);
        if (handle == nullptr) {
            const DWORD code = ::GetLastError();
            throw WrapError("cannot update the resources of " + quoted(path) + ": " + windowsErrorText(code));
        }
    }
    ~ResourceUpdate() {
        if (handle != nullptr) {
            ::EndUpdateResourceW(handle, TRUE);
        }
    }
    ResourceUpdate(const ResourceUpdate&) = delete;
    ResourceUpdate& operator=(const ResourceUpdate&) = delete;

    void add(LPCWSTR type, LPCWSTR name, WORD language, const void* data, DWORD size) {
        if (!::UpdateResourceW(handle, type, name, language, const_cast<void*>(data), size)) {
            const DWORD code = ::GetLastError();
            throw WrapError("cannot update the resources of " + quoted(path) + ": " + windowsErrorText(code));
        }
    }
    void commit() {
        const HANDLE committing = handle;
        handle = nullptr;
        if (!::EndUpdateResourceW(committing, FALSE)) {
            const DWORD code = ::GetLastError();
            throw WrapError("cannot write the resources of " + quoted(path) + ": " + windowsErrorText(code));
        }
    }

private:
    std::wstring path;
    HANDLE handle = nullptr;
};

std::wstring originalFileName(const std::wstring& output) {
    std::wstring name = leafOf(output);
    if (name.size() >= 4 && ::lstrcmpiW(name.c_str() + name.size() - 4, L".exe") == 0) {
        name.resize(name.size() - 4);
    }
    return name + L".exe";
}

// Reads back what was written before it is put in place: the payload byte
// for byte, the manifest, the version record and the icon group.
void verifyWritten(const std::wstring& path, const MappedFile& payload, bool iconExpected) {
    ResourceImage written(path, "written launcher");
    const Resource* embedded = written.find(kDataType, kPayloadId);
    if (embedded == nullptr || embedded->size != payload.size() ||
        std::memcmp(embedded->data, payload.data(), payload.size()) != 0) {
        throw WrapError("the written launcher " + quoted(path) +
                        " does not carry the installer unchanged; nothing was put in place");
    }
    if (written.find(kManifestType, kManifestId) == nullptr || written.find(kVersionType, kVersionId) == nullptr ||
        (iconExpected && written.find(kIconGroupType, kIconGroupId) == nullptr)) {
        throw WrapError("the written launcher " + quoted(path) + " lost resources; nothing was put in place");
    }
}

} // namespace

std::optional<WrapRequest> parseArguments(const std::vector<std::wstring>& arguments) {
    WrapRequest request;
    std::vector<const Option*> seen;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::wstring& argument = arguments[i];
        if (argument == L"--help" || argument == L"-h" || argument == L"/?") {
            return std::nullopt;
        }
        const std::size_t equals = argument.find(L'=');
        const std::wstring name = argument.substr(0, equals);
        const Option* option = nullptr;
        for (const Option& candidate : kOptions) {
            if (name == candidate.name) {
                option = &candidate;
            }
        }
        if (option == nullptr) {
            throw WrapError(argument.compare(0, 2, L"--") == 0
                                ? "unknown option " + printable(name) + " (see launcher-wrap.exe --help)"
                                : "unexpected argument " + printable(argument) + " (see launcher-wrap.exe --help)");
        }
        for (const Option* earlier : seen) {
            if (earlier == option) {
                throw WrapError("option " + utf8(name) + " is given twice");
            }
        }
        seen.push_back(option);
        if (equals != std::wstring::npos) {
            request.*option->field = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            request.*option->field = arguments[++i];
        } else {
            throw WrapError("option " + utf8(name) + " needs a value");
        }
    }
    return request;
}

std::wstring defaultTemplatePath() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (length < self.size()) {
            self.resize(length);
            break;
        }
        self.resize(self.size() * 2);
    }
    return fullPath(parentOf(self) + L"\\..\\share\\pmk-launcher\\launcher.exe");
}

void wrapLauncher(const WrapRequest& request) {
    // Cheap checks first, so that a typo costs no reading of large files.
    if (request.installer.empty()) {
        throw WrapError("no installer given: use --installer path\\to\\setup.exe");
    }
    if (request.output.empty()) {
        throw WrapError("no output given: use --output path\\to\\launcher.exe");
    }
    std::array<WORD, 4> numbers{};
    if (!request.productVersion.empty() && !parseVersionNumbers(request.productVersion, numbers)) {
        throw WrapError("--product-version " + printable(request.productVersion) +
                        " is not four dotted numbers, each 0 to 65535");
    }
    checkText(L"--product-name", request.productName);
    checkText(L"--product-version", request.productVersion);
    checkText(L"--company", request.company);
    checkText(L"--description", request.description);
    checkText(L"--copyright", request.copyright);

    const std::wstring installer = fullPath(request.installer);
    const std::wstring output = fullPath(request.output);
    const std::wstring icon = request.icon.empty() ? std::wstring() : fullPath(request.icon);
    const std::wstring templatePath =
        request.templatePath.empty() ? defaultTemplatePath() : fullPath(request.templatePath);

    checkInputFile("installer", installer);
    const MappedFile payload(installer, "installer");
    if (payload.size() == 0) {
        throw WrapError("installer " + quoted(installer) + " is empty");
    }
    if (hasCompoundFileSignature(payload.data(), payload.size())) {
        checkInstallerPackage(payload.data(), payload.size(), "installer " + quoted(installer));
    } else {
        checkWindowsExecutable(payload.data(), payload.size(), "installer", installer);
    }
    if (payload.size() > 0xFFFFFFFFull) {
        throw WrapError("installer " + quoted(installer) + " is too large to embed (" +
                        std::to_string(payload.size()) + " bytes; a resource holds at most 4294967295)");
    }

    std::vector<IconImage> images;
    if (!icon.empty()) {
        checkInputFile("icon", icon);
        images = parseIconFile(readSmallFile("icon", icon), utf8(icon));
    }

    checkInputFile("template", templatePath);
    {
        const MappedFile templateFile(templatePath, "template");
        checkWindowsExecutable(templateFile.data(), templateFile.size(), "template", templatePath);
    }
    ResourceImage prebuilt(templatePath, "template");
    const Resource* versionResource = prebuilt.find(kVersionType, kVersionId);
    if (prebuilt.find(kManifestType, kManifestId) == nullptr || versionResource == nullptr) {
        throw WrapError("template " + quoted(templatePath) + " is not a launcher (it has no manifest or version record)");
    }
    VersionRecord version =
        parseVersionRecord(versionResource->data, versionResource->size, "template " + quoted(templatePath));

    const DWORD outputAttributes = attributesOf(output);
    if (outputAttributes != INVALID_FILE_ATTRIBUTES && (outputAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        throw WrapError("output " + quoted(output) + " is a directory; give the launcher's file name");
    }
    // Writing over an input would destroy it: the rename at the end replaces
    // whatever is at the output.
    const std::pair<const char*, const std::wstring*> inputs[] = {
        {"installer", &installer}, {"icon", &icon}, {"template", &templatePath}};
    for (const auto& [role, path] : inputs) {
        if (!path->empty() && sameFile(output, *path)) {
            throw WrapError("output " + quoted(output) + " is the " + role + " itself; give another file name");
        }
    }

    if (!request.productName.empty()) {
        version.setString(L"ProductName", request.productName);
    }
    if (!request.company.empty()) {
        version.setString(L"CompanyName", request.company);
    }
    if (!request.description.empty()) {
        version.setString(L"FileDescription", request.description);
    }
    if (!request.copyright.empty()) {
        version.setString(L"LegalCopyright", request.copyright);
    }
    if (!request.productVersion.empty()) {
        version.setString(L"FileVersion", request.productVersion);
        version.setString(L"ProductVersion", request.productVersion);
        version.setVersionNumbers(numbers);
    }
    version.setString(L"OriginalFilename", originalFileName(output));
    const std::string versionBytes = buildVersionRecord(version);

    createDirectories(parentOf(output));
    TemporaryFile temporary(parentOf(output));
    if (!::CopyFileW(templatePath.c_str(), temporary.path.c_str(), FALSE)) {
        const DWORD code = ::GetLastError();
        throw WrapError("cannot copy template " + quoted(templatePath) + " to " + quoted(temporary.path) + ": " +
                        windowsErrorText(code));
    }
    // An installed template may be read-only, and the copy inherits that.
    ::SetFileAttributesW(temporary.path.c_str(), FILE_ATTRIBUTE_NORMAL);
    removeSignature(temporary.path);

    {
        ResourceUpdate update(temporary.path);
        for (const Resource& resource : prebuilt.all()) {
            const bool replaced = resource.type.is(kDataType) ? resource.name.is(kPayloadId)
                                  : resource.type.is(kVersionType) ? true
                                  : (resource.type.is(kIconType) || resource.type.is(kIconGroupType)) ? !images.empty()
                                                                                                      : false;
            if (!replaced) {
                update.add(resource.type.pointer(), resource.name.pointer(), resource.language, resource.data,
                           resource.size);
            }
        }
        update.add(MAKEINTRESOURCEW(kVersionType), MAKEINTRESOURCEW(kVersionId), kLanguage, versionBytes.data(),
                   static_cast<DWORD>(versionBytes.size()));
        if (!images.empty()) {
            WORD id = kFirstIconId;
            for (const IconImage& image : images) {
                update.add(MAKEINTRESOURCEW(kIconType), MAKEINTRESOURCEW(id++), kLanguage, image.bytes.data(),
                           static_cast<DWORD>(image.bytes.size()));
            }
            const std::string group = iconGroupResource(images, kFirstIconId);
            update.add(MAKEINTRESOURCEW(kIconGroupType), MAKEINTRESOURCEW(kIconGroupId), kLanguage, group.data(),
                       static_cast<DWORD>(group.size()));
        }
        update.add(MAKEINTRESOURCEW(kDataType), MAKEINTRESOURCEW(kPayloadId), kLanguage, payload.data(),
                   static_cast<DWORD>(payload.size()));
        update.commit();
    }
    updateChecksum(temporary.path);
    verifyWritten(temporary.path, payload, !images.empty() || prebuilt.find(kIconGroupType, kIconGroupId) != nullptr);

    if (!::MoveFileExW(temporary.path.c_str(), output.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ::GetLastError();
        throw WrapError("cannot put the launcher in place at " + quoted(output) + ": " + windowsErrorText(code));
    }
    temporary.dismiss();
}

} // namespace wrap
