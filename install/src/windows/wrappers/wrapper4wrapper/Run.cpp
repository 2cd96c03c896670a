#include "Run.h"

#include "AdminNotice.h"
#include "CommandLine.h"
#include "EnvironmentBlock.h"
#include "InstallerDigest.h"
#include "InstallerJob.h"
#include "InstallerProcess.h"
#include "InstallerStart.h"
#include "PackageLog.h"
#include "Payload.h"
#include "PreparingWindow.h"
#include "RunStart.h"
#include "SingleRun.h"
#include "StaleDirectories.h"

#include "common/diagnostics/Log.h"
#include "common/share/InstallerDigest.h"
#include "common/share/tstrings.h"
#include "windows/common/PathText.h"
#include "windows/common/Security.h"
#include "windows/common/SysInfo.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

using tstrings::TextBuilder;

namespace launcher {

namespace {

void reached(const RunObserver& observer, RunStep step, const SecureDirectory& secure) {
    if (observer) {
        observer(step, secure);
    }
}

// Whether the volume of `temp` lacks room for an installer of `size` bytes,
// said in an ERROR record and, to a person at the screen, in a box.
bool refuseWithoutRoom(const files::HeldDirectory& temp, std::uint32_t size, bool package) {
    const std::optional<FreeSpaceShortfall> shortfall = freeSpaceShortfall(bytesAvailableTo(temp), size);
    if (!shortfall) {
        return false;
    }
    const std::string text =
        (TextBuilder("Not enough free space in the temporary directory ")
         << temp.path << ": " << shortfall->availableMiB << " MiB free, " << shortfall->neededMiB
         << " MiB needed (the installer and " << kUnpackingRoomMiB
         << " MiB for what it unpacks). Free some space there or point TEMP at a larger volume")
            .str();
    logLazily(LogLevel::Error, SourceLocation::current(), [&] { return text; });
    if (isInteractiveRun(package)) {
        try {
            showErrorMessageBox(tstrings::fromMultiByte(text + "."), L"Not Enough Disk Space");
        } catch (const std::exception& e) {
            // The record above is the run's; a box that cannot show is not.
            logLazily(LogLevel::Warning, SourceLocation::current(),
                      [&] { return std::string("The box could not be shown: ") + e.what(); });
        }
    }
    return true;
}

// Another run of the installer holds the lock: a person who started this one
// most likely meant that one, whose window (if it shows one) comes forward.
int refuseSecondRun(const installer_digest_format::Digest& digest) {
    logLazily(LogLevel::Error, SourceLocation::current(), [&] {
        return "Another run of this installer (" + installer_digest_format::labelled(digest) +
               ") is in progress: ending with 1618 (another installation is already in progress). Start it again "
               "once that run has ended";
    });
    if (isInteractiveRun(carriesPackage()) && bringMarkedWindowForward(singleRunWindowMark(digest))) {
        logLazily(LogLevel::Trace, SourceLocation::current(),
                  [] { return std::string("Brought the window of the run in progress forward"); });
    }
    return kAnotherRunInProgress;
}

// Writes the installer; for a person at the screen, a write that takes long
// shows the launcher's window, which is gone again when this returns.
AutoHandle writeInstaller(const Resource& installer, const files::HeldDirectory& directory, const std::string& name,
                          bool package, const std::optional<installer_digest_format::Digest>& digest,
                          const Resource::WrittenObserver& written) {
    // The window station is asked on the window's thread, once the write
    // has taken long: a short write never pays for loading user32.
    if (hasSilentSwitch(launcherArguments(), package)) {
        return installer.saveToFile(directory, name, written);
    }
    const std::uint32_t startedAt = ::GetTickCount();
    AutoHandle held;
    bool shown = false;
    {
        PreparingWindow window(digest ? singleRunWindowMark(*digest) : std::wstring());
        held = installer.saveToFile(directory, name, written,
                                    [&window](std::uint64_t done, std::uint64_t total) {
                                        window.progress(done, total);
                                    });
        window.close();
        shown = window.wasShown();
    }
    if (shown) {
        logLazily(LogLevel::Trace, SourceLocation::current(), [&] {
            return "Showed the window while the installer was written, for " +
                   tstrings::toString(static_cast<std::uint64_t>(::GetTickCount() - startedAt)) + " ms";
        });
    }
    return held;
}

// Seconds with milliseconds, as the records give durations.
std::string secondsSince(std::chrono::steady_clock::time_point begin) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    return tstrings::unsafe_format("%lld.%03d s", static_cast<long long>(elapsed / 1000),
                                   static_cast<int>(elapsed % 1000));
}

} // namespace

std::optional<int> runInstaller(const files::HeldDirectory& temp, const RunObserver& observer,
                                std::vector<std::string>* foreign) {
    const std::string exeName = paths::leafName(SysInfo::getExecutablePath());
    // The run's date and time, which the package's kept log is named by.
    SYSTEMTIME runTime{};
    ::GetLocalTime(&runTime);
    // Read before anything is made: a resource directory or a setting the
    // launcher refuses makes nothing.
    requireResourceShape();
    const InstallerTemp installerTemp = installerTempSetting();
    const std::optional<installer_digest_format::Digest> digest = recordedInstallerDigest();
    // Taken before the sweep, and let go only after this run's directory is
    // gone: declared before everything the run makes. A launcher made before
    // digests were recorded runs beside its twins, as all did then.
    std::optional<SingleRunLock> lock;
    if (digest) {
        lock.emplace(singleRunObjectName(*digest));
        if (lock->outcome() == SingleRunLock::Outcome::Refused) {
            return refuseSecondRun(*digest);
        }
    }
    checkVolumeIsLocal(temp);
    checkVolumeKeepsAccessLists(temp);
    const Resource installer = installerResource();
    std::uint32_t size = 0;
    const void* payload = installer.getPtr(size);
    const bool package = isPackage(payload, size);
    const std::string name = installerName(exeName, package);
    // TEMP's path is what every text handed over begins with: refused here,
    // it makes nothing, not even the sweep's changes.
    checkTemporaryDirectoryText(temp, name);
    // Before this run's own directory exists, which so is never among them.
    removeStaleDirectories(temp);
    // After the sweep, which frees space, and before the first byte: a
    // volume too small is told now, not after gigabytes were written.
    if (refuseWithoutRoom(temp, size, package)) {
        return -1;
    }
    // Declared before the directory, so that it can still say what runs
    // when the directory cannot be removed.
    InstallerJob job;
    // Removed with what it holds when this function ends, normally or not.
    SecureDirectory secure = createSecureDirectory(temp);
    // What still runs in the installer's job most likely holds what stays.
    // Nothing is scheduled for deletion at restart: that would resolve the
    // path in the user's TEMP, which the user can re-point before then.
    secure.explainLeftovers([&job] {
        const std::string running = job.runningProcesses();
        return running.empty() ? "no process of the installer's job is running"
                               : "still running in the installer's job: " + running;
    });
    reached(observer, RunStep::Created, secure);

    // Held, for reading only and shared for reading only, until the
    // installer has ended: nobody can change, replace or rename it after the
    // check. Declared after the directory, so it is let go first.
    // Hashed as it is written, piece by piece: the image is read once.
    installer_digest_format::Hasher written;
    Resource::WrittenObserver hash;
    if (digest) {
        hash = [&written](const void* bytes, std::size_t size) { written.add(bytes, size); };
    }
    const auto writeBegin = std::chrono::steady_clock::now();
    const AutoHandle heldInstaller = writeInstaller(installer, secure.held(), name, package, digest, hash);
    logLazily(LogLevel::Info, SourceLocation::current(), [&] {
        return (TextBuilder("Wrote the installer [") << paths::joinPath(secure.path(), name) << "], " << size
                                                     << " bytes, in " << secondsSince(writeBegin))
            .str();
    });
    // Before anything else looks at it: a damaged installer goes with the
    // directory, unstarted.
    checkInstallerDigest(digest, written.finish());
    if (installerTemp == InstallerTemp::Private) {
        secure.createPrivateTemp(name);
    }
    reached(observer, RunStep::Written, secure);

    if (!isSecureDirectoryIntact(secure.held(), name, secure.privateTemp(), foreign)) {
        return std::nullopt;
    }
    reached(observer, RunStep::Checked, secure);
    // Texts the system is shown to read as the held directory and installer;
    // on Windows no folder above an open handle can be renamed, so they name
    // them for the whole run.
    const SecureDirectory::HandOver texts = secure.handOver(heldInstaller.get(), name);
    // With a private TEMP, the installer's environment is the launcher's
    // with TEMP and TMP naming it; else it inherits the launcher's as it is.
    std::optional<std::wstring> environment;
    if (!texts.temp.empty()) {
        const std::wstring tempText = tstrings::fromMultiByte(texts.temp);
        environment = ownEnvironmentWith({{L"TEMP", tempText}, {L"TMP", tempText}});
    }
    const std::wstring* const installerEnvironment = environment ? &*environment : nullptr;
    StartedInstaller started;
    // The package's own log, kept in TEMP once msiexec has ended; empty for
    // an executable, or when the user asked for a log of their own.
    std::string logName;
    if (package) {
        const std::string msiexec = msiexecPath();
        std::vector<std::string> values;
        for (const Argument& argument : packageArguments(ownCommandLine())) {
            values.push_back(tstrings::toMultiByte(argument.value));
        }
        logName = hasLoggingSwitch(values) ? std::string() : packageLogName(name);
        const std::string logPath = logName.empty() ? std::string() : paths::joinPath(texts.directory, logName);
        const std::wstring logSwitch =
            logName.empty() ? std::wstring() : L"/l*v \"" + tstrings::fromMultiByte(logPath) + L"\"";
        recordStart(installerStartOf(msiexec, texts.installer, logPath));
        started = startInstaller(msiexec, packageCommandLine(msiexec, texts.installer, logSwitch), texts.directory,
                                 job, installerEnvironment);
    } else {
        recordStart(installerStartOf(texts.installer, {}));
        started = startInstaller(texts.installer, installerCommandLine(texts.installer), texts.directory, job,
                                 installerEnvironment);
    }
    // From here on a failure of the launcher's own must not pull the
    // directory from under an installer at work, nor withdraw its
    // operations while it can still schedule more: the job is waited for
    // (or, if that wait fails, ended) before the failure goes on to the
    // directory's removal. The order of destruction cannot do this, since
    // the job outlives the directory.
    try {
        reached(observer, RunStep::Started, secure);
        const int result = waitForInstaller(job, started);
        if (!logName.empty()) {
            keepPackageLog(secure.held(), logName, temp, exeName, runTime);
        }
        reached(observer, RunStep::InstallerEnded, secure);
        return result;
    } catch (...) {
        job.settleAfterFailure(started.process.get());
        throw;
    }
}

int run(const RunObserver& observer) {
    try {
        const bool elevated = security::isProcessElevated();
        // Before the notice and before anything is made: a run that ends
        // anywhere later still says which build it was, and on what.
        recordRunStart(elevated);
        if (!elevated) {
            if (!hasSilentSwitch() && isWindowStationVisible()) {
                showAdminErrorMessageBox();
            }
            logLazily(LogLevel::Error, SourceLocation::current(),
                      [] { return "Administrator privileges are required to run this application, exiting."; });
            return -1;
        }
        // TEMP is resolved once, here, through whatever links its path
        // holds; from now on the directory, the installer and the log are
        // named relative to this handle, wherever those links point later.
        std::vector<std::string> foreign;
        const std::optional<int> result = runInstaller(files::temporaryDirectory(), observer, &foreign);
        if (!result) {
            logLazily(LogLevel::Error, SourceLocation::current(),
                      [] { return "Secure directory is tempered, exiting..."; });
            logLazily(LogLevel::Info, SourceLocation::current(), [&] {
                std::string text = "Found in the secure directory besides what the launcher put there: ";
                for (std::size_t i = 0; i < foreign.size(); ++i) {
                    text += (i == 0 ? "" : ", ") + foreign[i];
                }
                return foreign.empty() ? std::string("The secure directory's entries could not be told") : text;
            });
            return -1;
        }
        return *result;
    } catch (const RunCancelled&) {
        // Everything the run made is gone by now, as after a failure.
        logLazily(LogLevel::Warning, SourceLocation::current(), [] {
            return "Cancelled by the user while the installer was written: nothing was started, ending with 1602";
        });
        return kCancelledByTheUser;
    } catch (const DamagedInstaller& e) {
        // The directory, and the installer in it, are gone by now.
        logLazily(LogLevel::Error, SourceLocation::current(), [&e] { return std::string(e.what()); });
        try {
            if (isInteractiveRun(carriesPackage())) {
                showDamagedLauncherMessageBox();
            }
        } catch (const std::exception& boxFailure) {
            // The record above already says it all: the run's one ERROR.
            logLazily(LogLevel::Warning, SourceLocation::current(), [&boxFailure] {
                return "The box that says so could not be shown: " + std::string(boxFailure.what());
            });
        }
    } catch (const std::exception& e) {
        reportException(SourceLocation::current(), e);
    } catch (...) {
        reportUnknownException(SourceLocation::current());
    }
    return -1;
}

} // namespace launcher
