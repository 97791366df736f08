#pragma once
// Everything the program needs from the operating system, named by need.
// posix/*.cpp and windows/*.cpp implement it; rules.cpp holds the pure pieces of the
// Windows behaviour (quoting, encodings, candidate lists) so they are testable anywhere.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace platform {

// ---- identity ----------------------------------------------------------------
std::string exeSuffix();      // ".exe" on Windows, "" elsewhere
std::string osName();         // "windows", "linux", ...
std::string pathSeparator();  // "\\" or "/"
// Whether file names that differ only in letter case name one file as a rule (Windows); a
// folder that folds case on another system is caught by comparing file identities instead.
bool namesFoldCase();
// Path of the running executable (not resolved through links), or an error.
Result<std::string> executablePath();

// ---- folders (empty text when the system does not tell) ------------------------
std::string homeDir();
std::string userConfigDir();  // roaming AppData / $XDG_CONFIG_HOME or ~/.config
std::string userCacheDir();   // local AppData / $XDG_CACHE_HOME or ~/.cache
std::string tempDir();        // never empty
// Drive roots in letter order ("C:\\"); {"/"} on POSIX; empty when none are known.
std::vector<std::string> listRoots();
// Searches PATH for an executable named `name`; absolute path or "".
std::string lookPath(const std::string& name);

// ---- private folders and files ----------------------------------------------------
// Whether `path` is a folder Trimora makes for itself: "trimora" directly in the config or
// cache folder (the temporary folder when there is no cache folder), or a folder right inside
// one of those (its proxies). Never the config, cache, temporary or home folder itself.
bool isOwnFolder(const std::string& path);
// Makes one of our own folders (isOwnFolder; its "trimora" parent too) a folder only this
// user can open, creating it when missing (0700; on Windows the per-user profile folders'
// own access rules apply): an existing one loses the rights of group and others. Any other
// path is refused untouched, as is a link or a folder of another user at our name.
Status makePrivateDir(const std::string& path);
// Creates a new folder only this user can open; fails when anything already has the name,
// so no folder another user planted is ever taken for ours.
Status createPrivateDir(const std::string& path);
// Creates a new file only this user can read (0600) holding `bytes`; fails when the name exists.
Status writeNewPrivateFile(const std::string& path, std::string_view bytes);
// Takes group and others' rights from an existing file of ours (0644 -> 0600); errors are ignored.
void makeFilePrivate(const std::string& path);
// Replaces `path` with `bytes`, creating missing folders of its chain: the bytes go to a new
// file of a random name in the same folder, created exclusively and private (0600), which
// then takes the final name (a link there is replaced, never followed).
Status writeFileAtomic(const std::string& path, std::string_view bytes);
// Writes `bytes` to `path` in place (created, or emptied first), readable by all (0644): the
// lists, chapters and subtitles handed to ffmpeg inside Trimora's own temporary folders.
Status writeTextFile(const std::string& path, std::string_view bytes);
// The same as writeFileAtomic for a name that must not replace anything: false, with nothing written, when
// `path` is taken (also when it is taken between a check and the write).
Result<bool> writeFileIfFree(const std::string& path, std::string_view bytes);
// Renames `from` to `to` unless `to` exists; false when it does (then nothing moved).
Result<bool> moveIfFree(const std::string& from, const std::string& to);

// A record file that shows its process is alive: held (locked) from creation until the process
// ends, however it ends, so another process can tell a living owner from a dead one.
class HeldFile {
public:
    virtual ~HeldFile() = default;
    // Adds `text` at the end, at once (it must survive a kill that follows).
    virtual Status append(std::string_view text) = 0;
};
// Creates `path` (it must not exist), private to this user, and holds it.
Result<std::unique_ptr<HeldFile>> holdNewFile(const std::string& path);
// The contents of a record file whose owner has ended; nullopt while a living process holds it
// or when it cannot be read.
std::optional<std::string> readUnheldFile(const std::string& path);

// Identity of the file a path names after links: device and inode (volume serial and file
// index on Windows). nullopt when it cannot be opened.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> fileId(const std::string& path);

// A regular file open for reading. Opening never blocks: a FIFO, device or folder is refused
// at once, so neither a request nor ffmpeg waits on one.
class InputFile {
public:
    virtual ~InputFile() = default;
    virtual long long size() const = 0;
    virtual std::chrono::system_clock::time_point modified() const = 0;
    // Reads up to n bytes at `offset`; 0 at the end.
    virtual Result<size_t> readAt(long long offset, char* buf, size_t n) = 0;
    // The name a child process opens to read this very file while it is held open: on Linux
    // our own descriptor's entry under /proc, so whatever is put at the path after the check
    // (a FIFO, another file) is never what the child reads; elsewhere the path itself.
    virtual std::string childPath() const = 0;
};
Result<std::unique_ptr<InputFile>> openRegularFile(const std::string& path);
// The same check without keeping the file open (before a path is handed to ffmpeg).
Status requireRegularFile(const std::string& path);

// ---- crypto ---------------------------------------------------------------------
// Fills `buf` from the system's cryptographic source; false on failure.
bool randomBytes(void* buf, size_t n);
// SHA-1 digest (20 raw bytes).
std::string sha1(std::string_view data);

// ---- process signals --------------------------------------------------------------
// Calls `onSignal` (on the returned thread) for the first interrupt, terminate or
// hang-up (console control event on Windows); later ones are swallowed so a second
// Ctrl-C cannot kill a shutdown in progress. Destroying the thread stops the watch.
std::jthread watchQuitSignals(std::function<void()> onSignal);

// ---- child processes --------------------------------------------------------------
struct SpawnOptions {
    std::string program;
    std::vector<std::string> args;                              // without the program itself
    std::vector<std::pair<std::string, std::string>> env;       // added to (or replacing in) our environment
    bool pipeStdout = true;                                     // else the null device
    bool pipeStderr = true;                                     // else the null device
    // When set (with pipeStderr), standard error is handed to it as it comes, from the
    // child watcher, instead of being read with readStderr.
    std::function<void(std::string_view)> onStderr;
    // How long the streams may stay open after the child has exited or was killed; then
    // they are closed and the child's group killed (whatever it left behind holds them).
    std::chrono::milliseconds streamGrace{3000};
    // Background work (an analysis pass) runs below normal priority, so what the user waits
    // for (a thumbnail, an export) keeps its speed while it runs: nice raised by
    // kBackgroundNice on POSIX, BELOW_NORMAL_PRIORITY_CLASS on Windows.
    bool lowPriority = false;
};
inline constexpr int kBackgroundNice = 10;

// A started child with stdin on the null device, in a group (process group / job object)
// that kill() ends as a whole, without a console window.
class Child {
public:
    virtual ~Child() = default;
    virtual int pid() const = 0;
    // Blocking reads; 0 at end of stream (or after close*()).
    virtual Result<size_t> readStdout(char* buf, size_t n) = 0;
    virtual Result<size_t> readStderr(char* buf, size_t n) = 0;
    // Unblocks and ends any read of that stream; safe from any thread.
    virtual void closeStdout() = 0;
    virtual void closeStderr() = 0;
    // Kills the child and everything it started; safe from any thread, any number of times.
    virtual void kill() = 0;
    // Waits up to `d` for exit; the exit code when it has exited.
    virtual std::optional<int> waitFor(std::chrono::milliseconds d) = 0;
    // Waits for exit; the exit code.
    virtual int wait() = 0;
    // Waits until standard error has ended (at most the stream grace after exit or kill), so
    // that an onStderr sink has seen all of it.
    virtual void waitStderrEnd() = 0;
};

// "could not start"-style failures carry the system's error text.
Result<std::unique_ptr<Child>> spawnChild(const SpawnOptions& opts);

// Starts a program and leaves it alone (its end is collected in the background, never
// killed). `onExit`, when given, is called with its exit code from the child watcher.
Status startDetached(const std::string& program, const std::vector<std::string>& args,
                     std::function<void(int code)> onExit = {});

// Kills every child group still alive. Runs by itself when the program exits normally;
// called directly before a forced exit.
void killAllChildren();

// ---- desktop integration -------------------------------------------------------------
// The private launch page: a file only this user can read that sends the browser on to `url`,
// so the browser's command line (readable by every local user) names only this file. Kept in
// launchDir() (the config folder; %LOCALAPPDATA% on Windows), 0700. Its path.
Result<std::string> writeLaunchFile(const std::string& url);
std::string launchDir();
// "file:///..." for an absolute path.
std::string fileURL(const std::string& path);
// Opens the launch file in an app-mode browser window, else the default browser.
Status openBrowser(const std::string& launchFile, bool useDefaultBrowser);
// Shows `path` selected in the file manager; returns once the helper has started.
Status revealInFileManager(const std::string& path);
// Whether native Open/Save dialogs can be shown at all on this machine.
bool nativeDialogsAvailable();
// Chosen paths; nullopt when the user cancelled.
Result<std::optional<std::vector<std::string>>> nativeOpenDialog(const Context& ctx, const std::string& title,
                                                                 const std::string& label,
                                                                 const std::vector<std::string>& exts,
                                                                 bool multiple, const std::string& startDir);
// Chosen path; "" when the user cancelled.
Result<std::string> nativeSaveDialog(const Context& ctx, const std::string& title, const std::string& suggested);
// The Save dialog's description for an extension: "Projects" for .trimora, "PNG image", "MP4 video".
std::string saveFilterLabel(std::string_view ext);

// ---- video hardware ---------------------------------------------------------------
// False only when no GPU device node exists (no NVIDIA, DRM or WSL device): a hardware
// encoder's trial could not succeed and need not be run.
bool videoHardwareMayExist();

// ---- memory ------------------------------------------------------------------------
// Hands memory the allocator keeps after large frees back to the system, where it can.
void releaseFreeMemory();

}  // namespace platform
