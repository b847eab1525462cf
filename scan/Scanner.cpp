/*
 * Runs a scan as a pool of worker processes, one per recording, and merges the results of scans
 * that were split into shards. RunScan lists the recordings, locks the output folder, gives each
 * recording a unique key and leaves out those already done. Its loop then starts workers, and
 * commit moves the clips of each ended worker into place before writing its result file. Those
 * result files are the memory between runs: an interrupted scan goes on from them, and the tables
 * are rebuilt from them. The lock must be held before old work folders are cleared, since they
 * could belong to a running scan.
 */
#include "scan/Scanner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "scan/Results.h"
#include "scan/Worker.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

// Set by the handler and read by RunScan's loop; volatile sig_atomic_t is a type a signal handler
// may write.
volatile sig_atomic_t g_signal = 0;

void OnSignal(int sig) {
    // Keeps the first signal, which later decides the exit status; a second Ctrl-C changes
    // nothing.
    if (g_signal == 0) g_signal = sig;
}

std::string Lower(std::string s) {
    // Goes through unsigned char because tolower is undefined for negative values other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool Hidden(const fs::path& p) {
    const std::string n = p.filename().string();
    // Looks at the last part of the path only, so a file in a hidden folder passes; the walk must
    // keep out of such folders itself.
    return !n.empty() && n[0] == '.';
}

std::string JoinGiven(const std::string& input, const std::string& rel) {
    // Avoids a double slash: "rec/" and "rec" both give "rec/a.wav".
    if (input.empty() || input.back() == '/') return input + rel;
    return input + "/" + rel;
}

// The key names folders in OUTDIR: no part of it may be empty, "." or "..",
// or a clean-up of its clip folder could reach beyond it.
std::string SafeKey(const std::string& key) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t slash = key.find('/', pos);
        std::string part = key.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        // The prefix also makes the part non-empty, so the test for out.empty() below holds only
        // for the first part and no slash is lost.
        if (part.empty() || part == "." || part == "..") part = "_" + part;
        if (!out.empty()) out += '/';
        out += part;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return out;
}

std::string StripExtension(const std::string& rel) {
    const size_t slash = rel.find_last_of('/');
    const size_t dot = rel.find_last_of('.');
    // The last test protects names that start with their only dot: ".wav" keeps its name instead
    // of becoming empty.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        return rel;
    }
    return rel.substr(0, dot);
}

// What commit needs to finish a recording once its process has ended. RunScan keeps one for each
// live worker, under its pid.
struct Running {
    Recording rec;
    std::string workDir;
    std::chrono::steady_clock::time_point started;
};

// Draws one status line over and over: the carriage return goes back to its start and the escape
// code erases it. Clear must come before any other message to the same stream, or the two would
// run together.
class Progress {
public:
    Progress(bool on, std::FILE* err) : on_(on), err_(err) {}
    void Show(size_t done, size_t total, double audioDone, double elapsed, unsigned long long bytesDone,
              unsigned long long bytesTotal, size_t failed) {
        if (!on_) return;
        // Seconds of audio per second of run time: 7200 s of audio after 60 s shows as 120x.
        const double speed = elapsed > 0 ? audioDone / elapsed : 0.0;
        std::string left = "--:--";
        // Time left is judged by bytes, because the length of a recording is known only after its
        // worker ends. With 100 of 400 bytes done in 30 s, 30 * 300 / 100 = 90 s is left, shown as
        // 1:30. The last test keeps the unsigned subtraction from wrapping.
        if (bytesDone > 0 && elapsed > 0 && bytesTotal >= bytesDone) {
            const double secs = elapsed * static_cast<double>(bytesTotal - bytesDone) / static_cast<double>(bytesDone);
            char b[32];
            std::snprintf(b, sizeof b, "%d:%02d", static_cast<int>(secs / 60), static_cast<int>(secs) % 60);
            left = b;
        }
        std::fprintf(err_, "\r\033[K%zu/%zu recordings, %.2f h of audio, %.0fx real time, %s left, %zu failed", done,
                     total, audioDone / 3600.0, speed, left.c_str(), failed);
        std::fflush(err_);
        shown_ = true;
    }
    void Clear() {
        if (on_ && shown_) std::fprintf(err_, "\r\033[K");
        // A second Clear in a row then writes nothing.
        shown_ = false;
    }

private:
    bool on_;
    std::FILE* err_;
    bool shown_ = false;
};

// Gives commit a short reason from a worker's error output: "a\nb\n" gives "b". An unreadable or
// empty file gives an empty string, which the caller replaces by a reason of its own.
std::string LastLine(const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, text)) return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t nl = text.find_last_of('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Removes a folder of ours: renamed away first, so that its final name is
// gone at once even if the removal is cut short.
void RemoveOurs(const fs::path& dir, const fs::path& trashRoot) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return;
    fs::create_directories(trashRoot, ec);
    // The pid and a clock reading keep the name apart from trash of other processes and of earlier
    // calls. What a killed run leaves here is cleared with the work folder by PrepareOutdir.
    const fs::path trash = trashRoot / ("old-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    if (fs::rename(dir, trash, ec); ec) {
        // The rename failed, so the folder is removed where it stands.
        fs::remove_all(dir, ec);
        return;
    }
    fs::remove_all(trash, ec);
}

// Holds the output folder from Acquire until destruction. An flock belongs to the open file, which
// forked workers share, so closing it here does not release it while a worker still has it open.
class Lock {
public:
    bool Acquire(const std::string& outdir, std::string& error, const Shard* shard = nullptr) {
        const std::string path = outdir + "/.lock";
        // Inherited by the workers on purpose: the folder stays locked until
        // the last of them is gone.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd_ < 0) {
            error = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
        // The shards of one scan share the folder, each holding the lock
        // shared plus one of its own, so that no shard runs twice at once; a
        // whole scan or a merge has the folder to itself.
        if (::flock(fd_, (shard ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
            // Shared file systems mounted without lock support say so here;
            // that is not another scan.
            error = errno == EWOULDBLOCK
                        ? "another scan is writing to " + outdir + " (lock " + path + " is held); wait for it to end"
                        : "cannot lock " + path + ": " + std::strerror(errno) +
                              " (the file system may be mounted without lock support)";
            ::close(fd_);
            // Marks it closed, so that the destructor does not close the same number again.
            fd_ = -1;
            return false;
        }
        // Shards 1 and 2 of one scan can both hold the first lock, since it is shared. A second
        // start of shard 1 passes that one too and is stopped here by the exclusive lock.
        if (shard) {
            const std::string own = outdir + "/.lock." + ShardTag(*shard);
            shardFd_ = ::open(own.c_str(), O_RDWR | O_CREAT, 0644);
            if (shardFd_ < 0 || ::flock(shardFd_, LOCK_EX | LOCK_NB) != 0) {
                error = shardFd_ >= 0 && errno == EWOULDBLOCK
                            ? "shard " + std::to_string(shard->index) + " of " + std::to_string(shard->count) +
                                  " is already running in " + outdir + " (lock " + own + " is held)"
                            : "cannot lock " + own + ": " + std::strerror(errno);
                // Whatever is open at this point is closed by the destructor.
                return false;
            }
        }
        return true;
    }
    ~Lock() {
        if (fd_ >= 0) ::close(fd_);
        if (shardFd_ >= 0) ::close(shardFd_);
    }

private:
    int fd_ = -1;
    int shardFd_ = -1;
};

// Creates the folder, locks it, then clears old work, in that order: without the lock the clean-up
// could delete the work of a scan still running. The caller owns the lock and must keep it for as
// long as it writes to the folder.
bool PrepareOutdir(const std::string& outdir, Lock& lock, std::FILE* err, const Shard* shard = nullptr) {
    std::error_code ec;
    fs::create_directories(outdir, ec);
    if (ec || !fs::is_directory(outdir, ec)) {
        std::fprintf(err, "quelvarn5-scan: cannot create output folder %s\n", outdir.c_str());
        return false;
    }
    std::string error;
    if (!lock.Acquire(outdir, error, shard)) {
        std::fprintf(err, "quelvarn5-scan: %s\n", error.c_str());
        return false;
    }
    // Leftovers of a scan that was killed: work folders and half-made
    // temporaries are ours and never final. A shard clears only its own:
    // the other shards may be running.
    fs::remove_all(shard ? fs::path(outdir) / ".work" / ShardTag(*shard) : fs::path(outdir) / ".work", ec);
    return true;
}


}  // namespace

// The name is tried first and the content only when the extension is unknown. An .opus file, for
// one, is not in the list but passes by its "OggS" tag.
bool LooksLikeAudio(const std::string& path) {
    static const std::set<std::string> kExt = {".wav", ".wave", ".flac", ".ogg", ".aif", ".aiff", ".w64", ".rf64"};
    if (kExt.count(Lower(fs::path(path).extension().string()))) return true;
    // Without O_NONBLOCK, opening a FIFO with no writer would hang the search.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char b[16] = {};
    const ssize_t n = ::read(fd, b, sizeof b);
    ::close(fd);
    // Covers a failed read as well as a file too short to hold a tag at offset 8.
    if (n < 12) return false;
    auto is = [&](size_t at, const char* s) { return std::memcmp(b + at, s, std::strlen(s)) == 0; };
    return ((is(0, "RIFF") || is(0, "RF64") || is(0, "BW64")) && is(8, "WAVE")) || is(0, "fLaC") || is(0, "OggS") ||
           (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) || is(0, "riff");
}

// Lists recordings in the order of the inputs, sorted by name within a folder. Keys may still
// clash here: "a/x.wav" and "b/x.wav" given as two files both get "x", which RunScan settles.
// Inputs that cannot be read are described in problems and do not stop the search.
std::vector<Recording> FindRecordings(const std::vector<std::string>& inputs, const std::string& outdir,
                                      std::vector<std::string>& problems) {
    std::vector<Recording> out;
    std::set<std::string> seen;
    std::error_code ec;
    const fs::path outAbs = fs::weakly_canonical(fs::absolute(outdir, ec), ec);
    auto add = [&](const std::string& given, const fs::path& file, const std::string& rel) {
        std::error_code e;
        // Links are resolved in the whole path, the file name included, so a file and a link to it
        // count as one and the first name given is kept.
        const std::string abs = fs::weakly_canonical(fs::absolute(file, e), e).string();
        if (!seen.insert(abs).second) return;
        Recording r;
        r.given = given;
        r.abs = abs;
        r.key = SafeKey(StripExtension(rel));
        r.bytes = fs::file_size(file, e);
        // An unknown size counts as 0 in the progress estimate and in the sizes used to share out
        // the shards.
        if (e) r.bytes = 0;
        out.push_back(std::move(r));
    };
    for (const std::string& input : inputs) {
        const fs::path in(input);
        if (fs::is_directory(in, ec)) {
            std::vector<std::pair<std::string, fs::path>> found;
            fs::recursive_directory_iterator it(in, fs::directory_options::skip_permission_denied, ec);
            if (ec) {
                problems.push_back(input + ": " + ec.message());
                continue;
            }
            for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (ec) {
                    problems.push_back(input + ": " + ec.message());
                    break;
                }
                std::error_code e;
                const fs::path p = it->path();
                // The output folder may lie inside an input; walking it would offer the clips of
                // earlier scans as recordings.
                if (Hidden(p) || (it->is_directory(e) && fs::equivalent(p, outAbs, e))) {
                    if (it->is_directory(e)) it.disable_recursion_pending();
                    continue;
                }
                if (!it->is_regular_file(e) || !LooksLikeAudio(p.string())) continue;
                found.emplace_back(fs::relative(p, in, e).generic_string(), p);
            }
            // A steady order matters beyond looks: RunScan hands out "~2", "~3" to clashing keys
            // in this order, so a rerun on the same files gives the same keys.
            std::sort(found.begin(), found.end());
            for (const auto& [rel, p] : found) add(JoinGiven(input, rel), p, rel);
        } else if (fs::exists(in, ec)) {
            // A file named by the user is taken without asking LooksLikeAudio.
            add(input, in, in.filename().string());
        } else {
            problems.push_back(input + ": no such file or folder");
        }
    }
    return out;
}

// Returns 0 when everything went well, 1 when an input or a recording failed or the folder could
// not be prepared, and 128 plus the signal number when stopped. One failed recording does not end
// the scan.
int RunScan(const ScanOptions& options, std::FILE* err) {
    const std::string outdir = fs::absolute(options.outdir).lexically_normal().string();
    std::vector<std::string> problems;
    std::vector<Recording> recordings = FindRecordings(options.inputs, outdir, problems);
    // Bad inputs are reported now and the rest is scanned, but they still make the final status 1.
    for (const std::string& p : problems) std::fprintf(err, "quelvarn5-scan: %s\n", p.c_str());

    Lock lock;
    const Shard* shard = options.shard ? &*options.shard : nullptr;
    if (!PrepareOutdir(outdir, lock, err, shard)) return 1;
    const fs::path out(outdir);
    const fs::path resultsDir = out / "results";
    const fs::path clipsDir = out / "clips";
    const fs::path workRoot = shard ? out / ".work" / ShardTag(*shard) : out / ".work";

    // A shard gives every recording the key a whole scan would (clashes are
    // settled over the whole list), then scans only its own part.
    std::vector<bool> mine(recordings.size(), shard == nullptr);
    std::string listFingerprint;
    if (shard) {
        std::vector<SizedPath> sized;
        for (const Recording& r : recordings) sized.push_back({r.given, r.bytes});
        for (size_t i : ShardMembers(sized, *shard)) mine[i] = true;
        listFingerprint = ListFingerprint(sized);
        // Done before any work, because a marker tells the merge that its shard has ended, and
        // this run is just starting.
        ClearShardMarkers(outdir, *shard);
    }

    // Keys: unique in this scan and among the results already there.
    std::set<std::string> used;
    std::vector<Recording> todo;
    size_t skipped = 0;
    for (size_t i = 0; i < recordings.size(); ++i) {
        Recording& r = recordings[i];
        std::string key = r.key;
        // Tries "x", then "x~2", "x~3" and so on. A key is taken if this scan has used it or a
        // result file under it names another recording. A result of the same recording is no
        // clash, which is how a rerun finds its own results again; a file that cannot be parsed is
        // no clash either and may be overwritten.
        for (int n = 2;; ++n) {
            bool clash = used.count(key) != 0;
            RecordingResult old;
            std::string text;
            if (!clash && ReadWholeFile((resultsDir / (key + ".tsv")).string(), text) && ParseResult(text, old) &&
                old.recording != r.given) {
                clash = true;
            }
            if (!clash) break;
            key = r.key + "~" + std::to_string(n);
        }
        r.key = key;
        used.insert(key);
        // Comes after the key is reserved, so that recordings of other shards still push clashing
        // names to the same suffix everywhere.
        if (!mine[i]) continue;
        RecordingResult old;
        std::string text;
        // Only a good result of this same recording is skipped: failed ones are tried again on
        // each run, and force scans all of them again.
        if (!options.force && ReadWholeFile((resultsDir / (key + ".tsv")).string(), text) && ParseResult(text, old) &&
            old.ok && old.recording == r.given) {
            ++skipped;
            continue;
        }
        todo.push_back(r);
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // The former handlers are kept and put back before the summary, so the caller's signal
    // handling is changed only while the scan runs.
    struct sigaction oldInt {}, oldTerm {};
    // Cleared before the handlers go in, so that a signal from an earlier call does not stop this
    // one.
    g_signal = 0;
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);

    // hardware_concurrency may return 0 when the number is unknown; the maximum then gives one
    // job.
    const int jobs = options.jobs > 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    std::map<pid_t, Running> running;
    size_t next = 0;
    size_t done = 0;
    std::vector<std::string> failed;
    double audioDone = 0.0;
    unsigned long long bytesDone = 0, bytesTotal = 0;
    // Counts only what is left to do, so recordings skipped as done do not distort the time left.
    for (const Recording& r : todo) bytesTotal += r.bytes;
    size_t detections = 0;
    Progress progress(!options.quiet && ::isatty(::fileno(err)), err);
    const auto t0 = std::chrono::steady_clock::now();
    bool stopping = false;
    const pid_t self = ::getpid();
    // One second in the past, so that the first pass of the loop draws the status line at once.
    auto lastShow = t0 - std::chrono::seconds(1);

    // Turns an ended worker into a result on disk: reads what it wrote, settles success or
    // failure, moves the clips, writes the result and removes the work folder. Every failure
    // except one caused by stopping is also written as a result, so that its reason is kept.
    auto commit = [&](Running& run, int status) {
        const Recording& rec = run.rec;
        RecordingResult result;
        std::string text;
        const bool haveResult = ReadWholeFile(run.workDir + "/result.tsv", text) && ParseResult(text, result);
        const bool signalled = WIFSIGNALED(status);
        // A worker that finished properly while the scan was stopping is still committed. Any
        // other leaves no result and is not counted as failed.
        if (stopping && !(WIFEXITED(status) && WEXITSTATUS(status) == 0 && haveResult && result.ok)) {
            // Stopped before it was done: left for the next run.
            std::error_code ec;
            fs::remove_all(run.workDir, ec);
            return;
        }
        // The worker left nothing that can be read, so a reason is put together from how it ended
        // and its last error line, for example "the worker died of signal 9 (Killed): " followed
        // by that line.
        if (!haveResult) {
            result = RecordingResult{};
            result.ok = false;
            std::string reason = LastLine(run.workDir + "/stderr.txt");
            if (signalled) {
                const std::string sig = std::string("the worker died of signal ") + std::to_string(WTERMSIG(status)) +
                                        " (" + strsignal(WTERMSIG(status)) + ")";
                reason = reason.empty() ? sig : sig + ": " + reason;
            } else if (reason.empty()) {
                // Not killed by a signal means it exited, since waitpid is not asked to report
                // stopped children. Status 127 is what the child gives when the worker program
                // could not be run.
                reason = "the worker ended with status " + std::to_string(WEXITSTATUS(status));
            }
            result.reason = reason;
        }
        // The scan's own names replace the worker's: the next run compares this field with the
        // name as given to decide whether the recording is done.
        result.recording = rec.given;
        result.absPath = rec.abs;
        result.key = rec.key;
        // A result that says ok is not believed if the process then crashed or exited with an
        // error.
        if (result.ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            result.ok = false;
            result.reason = "the worker ended abnormally";
        }
        std::error_code ec;
        const fs::path dest = clipsDir / rec.key;
        // Old clips go in either case, so a recording that now fails does not keep clips of an
        // earlier success.
        RemoveOurs(dest, workRoot);
        std::string error;
        if (result.ok) {
            fs::create_directories(dest.parent_path(), ec);
            // The worker must have left a "clips" folder even when it found nothing: without one
            // the rename fails and the recording counts as failed.
            fs::rename(fs::path(run.workDir) / "clips", dest, ec);
            if (ec) {
                result.ok = false;
                result.reason = "cannot move clips to " + dest.string() + ": " + ec.message();
                result.detections.clear();
            }
        } else {
            result.detections.clear();
            result.levels.clear();
        }
        const fs::path resultPath = resultsDir / (rec.key + ".tsv");
        fs::create_directories(resultPath.parent_path(), ec);
        // Written after the clips are in place. If a first scan is cut short between the two,
        // there is no result yet and the next run scans the recording again.
        if (!WriteFileAtomic(resultPath.string(), SerializeResult(result), error)) {
            result.ok = false;
            result.reason = error;
        }
        fs::remove_all(run.workDir, ec);
        ++done;
        // Failed recordings count too, otherwise the time left would never reach zero.
        bytesDone += rec.bytes;
        if (result.ok) {
            audioDone += result.duration;
            detections += result.detections.size();
        } else {
            failed.push_back(rec.given);
            progress.Clear();
            std::fprintf(err, "quelvarn5-scan: failed: %s: %s\n", rec.given.c_str(), result.reason.c_str());
        }
    };

    int id = 0;
    // After a stop no new worker starts, but the loop goes on until the running ones have ended
    // and been committed.
    while ((!stopping && next < todo.size()) || !running.empty()) {
        if (g_signal != 0 && !stopping) {
            stopping = true;
            // Sent once, when the stop is first noticed. The workers sit in process groups of
            // their own, so a Ctrl-C at the terminal does not reach them directly.
            for (auto& [pid, run] : running) ::kill(pid, SIGTERM);
        }
        while (!stopping && next < todo.size() && static_cast<int>(running.size()) < jobs) {
            Running run;
            run.rec = todo[next++];
            // The counter is never reused within a run, so no two workers share a folder.
            run.workDir = (workRoot / std::to_string(++id)).string();
            std::error_code ec;
            fs::create_directories(run.workDir, ec);
            WorkerTask task;
            task.parentPid = static_cast<int>(self);
            task.recording = run.rec.given;
            task.absPath = run.rec.abs;
            task.key = run.rec.key;
            task.workDir = run.workDir;
            task.channel = options.channel;
            task.timeZone = options.timeZone;
            task.timestamps = options.timestamps;
            std::vector<std::string> args = WorkerArgs(task);
            args.insert(args.begin(), "quelvarn5-scan");
            // These point into the strings of args, so args must be complete before this and stay
            // unchanged until the fork.
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // Built before the fork, like the arguments, so that the child has nothing to allocate
            // between fork and exec.
            const std::string errPath = run.workDir + "/stderr.txt";
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Its own process group: a Ctrl-C reaches the scan, which ends
                // the workers in order.
                ::setpgid(0, 0);
                ::signal(SIGINT, SIG_DFL);
                ::signal(SIGTERM, SIG_DFL);
                // The worker's errors go to a file of its own, where commit looks for the reason
                // of a failure; several workers on one terminal would mix their lines.
                const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int nul = ::open("/dev/null", O_RDWR);
                if (e >= 0) ::dup2(e, 2);
                if (nul >= 0) {
                    ::dup2(nul, 0);
                    ::dup2(nul, 1);
                }
                ::execv(options.workerExe.c_str(), argv.data());
                // Reached only if execv failed. _exit leaves without flushing the stdio buffers
                // copied from the parent, which would print their content twice.
                _exit(127);
            }
            // No result file is written for this recording, so the next run tries it again.
            if (pid < 0) {
                std::fprintf(err, "quelvarn5-scan: cannot start a worker: %s\n", std::strerror(errno));
                failed.push_back(run.rec.given);
                ++done;
                continue;
            }
            run.started = std::chrono::steady_clock::now();
            running.emplace(pid, std::move(run));
        }
        int status = 0;
        // WNOHANG keeps the loop free to notice signals and redraw the progress line. One worker
        // is collected per pass, and its slot is filled at the start of the next.
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            auto it = running.find(pid);
            // Waiting for -1 collects any child of this process; one that the scan did not start
            // is ignored.
            if (it != running.end()) {
                commit(it->second, status);
                running.erase(it);
            }
        } else {
            // Sleeps 20 ms only when no worker had ended, so several that end together are
            // committed without a pause between them.
            struct timespec ts {0, 20 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
        const auto now = std::chrono::steady_clock::now();
        // Limits redrawing to about four times a second however fast the loop turns.
        if (now - lastShow > std::chrono::milliseconds(250)) {
            lastShow = now;
            progress.Show(done, todo.size(), audioDone, std::chrono::duration<double>(now - t0).count(), bytesDone,
                          bytesTotal, failed.size());
        }
    }
    progress.Clear();
    {
        // Every worker has been waited for: nothing of their work is left.
        std::error_code ec;
        fs::remove_all(workRoot, ec);
        fs::remove(out / ".work", ec);  // only when no other shard still works there
    }

    std::string error;
    if (shard) {
        // Other shards may still be writing: the combined tables are left to
        // --merge, which the marker tells that this shard has ended.
        const size_t members = static_cast<size_t>(std::count(mine.begin(), mine.end(), true));
        // A stopped shard writes no marker, since part of its list was not scanned. Failures do
        // not prevent it: their number is passed along.
        if (g_signal == 0 && !WriteShardMarker(outdir, *shard, listFingerprint, members, failed.size(), error)) {
            std::fprintf(err, "quelvarn5-scan: %s\n", error.c_str());
            failed.push_back("(shard marker)");
        }
    } else {
        std::string warning;
        // Done after a stop as well, so the tables take in what was committed up to then.
        if (!RebuildTables(outdir, error, &warning)) {
            std::fprintf(err, "quelvarn5-scan: cannot write the tables: %s\n", error.c_str());
        }
        if (!warning.empty()) std::fprintf(err, "quelvarn5-scan: %s\n", warning.c_str());
    }
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);

    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!options.quiet) {
        std::fprintf(err, "quelvarn5-scan: %zu of %zu recordings scanned (%zu already done), %zu detections, %.2f h of audio in %.1f s\n",
                     done - failed.size(), todo.size(), skipped, detections, audioDone / 3600.0, elapsed);
    }
    if (!failed.empty()) {
        // A shard writes no scan.log: the merge gathers every shard's.
        std::fprintf(err, "quelvarn5-scan: %zu recording(s) failed (see %s/scan.log%s):\n", failed.size(),
                     outdir.c_str(), shard ? " after the merge" : "");
        for (const std::string& f : failed) std::fprintf(err, "  %s\n", f.c_str());
    }
    if (g_signal != 0) {
        std::fprintf(err, "quelvarn5-scan: stopped; run the same command again to go on\n");
        // The usual shell convention: Ctrl-C is signal 2 and gives 130, SIGTERM is 15 and gives
        // 143.
        return 128 + g_signal;
    }
    return failed.empty() && problems.empty() ? 0 : 1;
}

// Brings the results and clips of other output folders into this one, then rebuilds its tables
// once. A recording that cannot be merged is reported and passed over, and the status becomes 1.
// With an empty list it just rebuilds the tables.
int RunMerge(const std::string& outdirIn, const std::vector<std::string>& shards, bool quiet, std::FILE* err) {
    const std::string outdir = fs::absolute(outdirIn).lexically_normal().string();
    Lock lock;
    // No shard is passed, so the lock is exclusive: a merge is refused while any shard still runs
    // in this folder.
    if (!PrepareOutdir(outdir, lock, err)) return 1;
    const fs::path out(outdir);
    int status = 0;
    size_t merged = 0;
    for (const std::string& shard : shards) {
        std::vector<std::string> problems;
        std::error_code ec;
        // The output folder may be among the shards; its results are already in place, and merging
        // it with itself would delete its clips first.
        if (fs::equivalent(shard, out, ec)) continue;
        for (const RecordingResult& r : LoadResults(shard, &problems)) {
            const fs::path resultPath = out / "results" / (r.key + ".tsv");
            RecordingResult mine;
            std::string text;
            // Here a clash is refused, not renamed: the recording already in the folder keeps the
            // key. A result of the same recording is simply replaced.
            if (ReadWholeFile(resultPath.string(), text) && ParseResult(text, mine) && mine.recording != r.recording) {
                std::fprintf(err, "quelvarn5-scan: %s: %s and %s share the key %s; not merged\n", shard.c_str(),
                             r.recording.c_str(), mine.recording.c_str(), r.key.c_str());
                status = 1;
                continue;
            }
            // Clips first, under a temporary name, then the result that
            // makes them count.
            const fs::path dest = out / "clips" / r.key;
            const fs::path tmp = out / ".work" / ("merge-" + std::to_string(merged));
            RemoveOurs(dest, out / ".work");
            fs::create_directories(tmp.parent_path(), ec);
            // A failed result, or one without a clips folder, is merged as a result file alone;
            // any clips that stood under its key are already gone.
            if (r.ok && fs::exists(fs::path(shard) / "clips" / r.key, ec)) {
                // Copied and not moved, so the shard's folder stays whole and can be merged again.
                fs::copy(fs::path(shard) / "clips" / r.key, tmp, fs::copy_options::recursive, ec);
                fs::create_directories(dest.parent_path(), ec);
                if (!ec) fs::rename(tmp, dest, ec);
                if (ec) {
                    std::fprintf(err, "quelvarn5-scan: cannot copy the clips of %s: %s\n", r.recording.c_str(),
                                 ec.message().c_str());
                    status = 1;
                    continue;
                }
            }
            fs::create_directories(resultPath.parent_path(), ec);
            std::string error;
            if (!WriteFileAtomic(resultPath.string(), SerializeResult(r), error)) {
                std::fprintf(err, "quelvarn5-scan: %s\n", error.c_str());
                status = 1;
                continue;
            }
            ++merged;
        }
        // Filled while loading the shard's results; those that did load have been merged by now.
        for (const std::string& p : problems) {
            std::fprintf(err, "quelvarn5-scan: %s\n", p.c_str());
            status = 1;
        }
    }
    std::string error;
    std::string warning;
    if (!RebuildTables(outdir, error, &warning)) {
        std::fprintf(err, "quelvarn5-scan: cannot write the tables: %s\n", error.c_str());
        return 1;
    }
    if (!warning.empty()) std::fprintf(err, "quelvarn5-scan: %s\n", warning.c_str());
    std::vector<std::string> dirs = shards;
    // Shards may also have run directly in the output folder, so it is checked together with the
    // others.
    dirs.push_back(outdir);
    for (const std::string& m : ShardProblems(dirs)) {
        std::fprintf(err, "quelvarn5-scan: %s\n", m.c_str());
        // The tables are already written at this point; the status tells the caller that something
        // about the shards needs a look.
        status = 1;
    }
    if (!quiet) std::fprintf(err, "quelvarn5-scan: tables of %s rebuilt (%zu results merged)\n", outdir.c_str(), merged);
    return status;
}

}  // namespace qv::scan
