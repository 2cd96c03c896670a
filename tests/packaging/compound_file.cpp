// compound_file: writes compound files for the tests of the package checks
// through Windows' own structured-storage calls, which lay a file out the way
// Windows does (allocation-table sectors first and then every 128 sectors,
// where msitools puts the whole table last), so that cutting one short loses
// stream data and leaves the table intact.
//
//   compound_file.exe copy IN OUT [CLASS]   IN's streams rewritten, the largest last, with IN's class or CLASS
//   compound_file.exe plain OUT [CLASS]     one stream, no database, no class or CLASS: no package
//
// Exits 0, or 1 with one line on stderr naming the call that failed.

#include <windows.h>

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int failed(const char* what, HRESULT result) {
    std::fprintf(stderr, "compound_file: %s failed: 0x%08lX\n", what, static_cast<unsigned long>(result));
    return 1;
}

struct Element {
    std::wstring name;
    ULONGLONG size;
};

// The streams of `source`, smallest first: the largest then takes the last
// sectors of the file, so that cutting a few off damages that stream alone.
int copyStreams(IStorage* source, IStorage* target) {
    IEnumSTATSTG* listing = nullptr;
    HRESULT result = source->EnumElements(0, nullptr, 0, &listing);
    if (FAILED(result)) {
        return failed("IStorage::EnumElements", result);
    }
    std::vector<Element> streams;
    STATSTG stat{};
    while (listing->Next(1, &stat, nullptr) == S_OK) {
        const bool isStream = stat.type == STGTY_STREAM;
        if (isStream) {
            streams.push_back({stat.pwcsName, stat.cbSize.QuadPart});
        }
        ::CoTaskMemFree(stat.pwcsName);
        if (!isStream) {
            listing->Release();
            return failed("copying a storage that holds storages", E_NOTIMPL);
        }
    }
    listing->Release();
    std::sort(streams.begin(), streams.end(), [](const Element& a, const Element& b) { return a.size < b.size; });
    for (const Element& element : streams) {
        IStream* from = nullptr;
        IStream* to = nullptr;
        if (FAILED(result = source->OpenStream(element.name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                               &from)) ||
            FAILED(result = target->CreateStream(element.name.c_str(),
                                                 STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &to)) ||
            FAILED(result = from->CopyTo(to, ULARGE_INTEGER{{0xFFFFFFFF, 0xFFFFFFFF}}, nullptr, nullptr))) {
            if (to != nullptr) {
                to->Release();
            }
            if (from != nullptr) {
                from->Release();
            }
            return failed("copying a stream", result);
        }
        to->Release();
        from->Release();
    }
    return 0;
}

int copy(const wchar_t* from, const wchar_t* to, const wchar_t* classText) {
    IStorage* source = nullptr;
    HRESULT result = ::StgOpenStorage(from, nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, &source);
    if (FAILED(result)) {
        return failed("StgOpenStorage", result);
    }
    STATSTG stat{};
    source->Stat(&stat, STATFLAG_NONAME);
    CLSID storageClass = stat.clsid;
    if (classText != nullptr && FAILED(result = ::CLSIDFromString(classText, &storageClass))) {
        source->Release();
        return failed("CLSIDFromString", result);
    }
    IStorage* target = nullptr;
    result = ::StgCreateDocfile(to, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &target);
    if (FAILED(result)) {
        source->Release();
        return failed("StgCreateDocfile", result);
    }
    int status = copyStreams(source, target);
    if (status == 0 && (FAILED(result = target->SetClass(storageClass)) ||
                        FAILED(result = target->Commit(STGC_DEFAULT)))) {
        status = failed("committing the copy", result);
    }
    target->Release();
    source->Release();
    return status;
}

int plain(const wchar_t* to, const wchar_t* classText) {
    CLSID storageClass = CLSID_NULL;
    HRESULT result = S_OK;
    if (classText != nullptr && FAILED(result = ::CLSIDFromString(classText, &storageClass))) {
        return failed("CLSIDFromString", result);
    }
    IStorage* target = nullptr;
    result = ::StgCreateDocfile(to, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &target);
    if (FAILED(result)) {
        return failed("StgCreateDocfile", result);
    }
    IStream* stream = nullptr;
    const std::string text(5000, 'x');
    if (FAILED(result = target->CreateStream(L"Contents", STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                             &stream)) ||
        FAILED(result = stream->Write(text.data(), static_cast<ULONG>(text.size()), nullptr))) {
        if (stream != nullptr) {
            stream->Release();
        }
        target->Release();
        return failed("writing a stream", result);
    }
    stream->Release();
    if (FAILED(result = target->SetClass(storageClass))) {
        target->Release();
        return failed("IStorage::SetClass", result);
    }
    result = target->Commit(STGC_DEFAULT);
    target->Release();
    return FAILED(result) ? failed("IStorage::Commit", result) : 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"copy" && (argc == 4 || argc == 5)) {
        return copy(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    }
    if (mode == L"plain" && (argc == 3 || argc == 4)) {
        return plain(argv[2], argc == 4 ? argv[3] : nullptr);
    }
    std::fprintf(stderr, "usage: compound_file.exe copy IN OUT [CLASS] | plain OUT [CLASS]\n");
    return 1;
}
