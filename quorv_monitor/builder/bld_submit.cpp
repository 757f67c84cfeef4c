// Submitting, saving and viewing a job: the builder's temporary job command files, qvsubmit
// through the command runner, the refresh after the last submission, and the submit window's
// Edit and Shell commands.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bld_model.h"
#include "xq_shell_quote.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/real_cwd.h"

// Turns the job on screen into a file and passes it to qvsubmit through the hooks' command runner,
// which reports back with a BldCompletion record. cmdBuildJob writes a temporary file and submits
// it, asking first when the writer flagged errors; cmdSubmit_Cleanup later removes that file.
// build_submit sends a file the user chose, which is kept. Both completions end in
// cmdSubmit_Refresh, which counts down cmd_Pending_Submits and refreshes the job list after the
// last one. Saving and viewing use the same writer.
char* keep_fileid = nullptr;
// Owned string, replaced only by bldSubmitCluster; null means that no cluster option is passed.
char* submit_cluster = nullptr;
int cmd_Pending_Submits = 0;
const char* const Default_File_Mask = "*.cmd";

namespace {

std::string g_temp_dir = "/tmp";

// The path is copied because the record is used when the command ends, after the caller's string
// may be gone.
BldCompletion* new_record(const char* path, void (*done)(BldCompletion*))
{
    BldCompletion* r = static_cast<BldCompletion*>(calloc(1, sizeof(BldCompletion)));
    r->done = done;
    r->path = strdup(path);
    return r;
}

void free_record(BldCompletion* r)
{
    free(r->path);
    free(r);
}

// A declined submission's file: nobody else knows its name.
void remove_declined(char* path)
{
    unlink(path);
    free(path);
}

}  // namespace

void bld_set_temp_dir(const char* dir)
{
    g_temp_dir = dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

const char* bld_temp_dir()
{
    return g_temp_dir.c_str();
}

// A temporary file goes without the cluster option and is removed on completion. Any other file
// gets "-X" with the chosen cluster, if there is one, and stays in place.
void cmdSubmit(const char* path, int quiet, int temporary)
{
    if (quiet == 0) {
        std::string text = std::string("Submitting ") + path + "\n";
        bld_hooks()->message(text.c_str());
    }
    std::string command = "qvsubmit ";
    if (temporary == 0 && submit_cluster != nullptr && *submit_cluster != '\0')
        command += "-X " + xq_shell_quote(submit_cluster) + " ";
    // The command is one shell line, so the path is quoted to remain a single word even with
    // blanks in it.
    command += xq_shell_quote(path);
    BldCompletion* record = new_record(path, temporary != 0 ? cmdSubmit_Cleanup : cmdSubmit_Refresh);
    if (!bld_hooks()->runCommand(command.c_str(), record)) {
        // Never started: no completion will come; the file stays where it is.
        free_record(record);
        return;
    }
    cmd_Pending_Submits++;
}

void cmdSubmit_Refresh(BldCompletion* record)
{
    // Three submissions running together cause one refresh, when the third one ends. The count is
    // held at zero or above.
    if (--cmd_Pending_Submits <= 0) {
        cmd_Pending_Submits = 0;
        bld_hooks()->refreshJobs();
    }
    free_record(record);
}

void cmdSubmit_Cleanup(BldCompletion* record)
{
    // The unlink needs record->path, so it comes before cmdSubmit_Refresh, which frees the record.
    // A file that is already gone is not worth a log entry.
    if (unlink(record->path) != 0 && errno != ENOENT)
        dprintfx(D_FULLDEBUG, "Cannot remove %s: errno = %d\n", record->path, errno);
    cmdSubmit_Refresh(record);
}

// The accepted answer to the question in cmdBuildJob. It owns path and may free it at once, since
// cmdSubmit has put its own copy in the record.
void bldReallySubmit(void*, char* path)
{
    cmdSubmit(path, 1, 1);
    free(path);
}

void cmdBuildJob()
{
    bld_ensure_job();
    std::string name;
    int fd = -1;
    for (int counter = 0; fd < 0; counter++) {
        name = g_temp_dir + "/CON" + std::to_string(getpid()) + "." + std::to_string(counter) + ".cmd";
        // O_EXCL makes the open fail if the name exists, so the loop goes on from CON4711.0.cmd to
        // CON4711.1.cmd. An error other than EEXIST would come back for each name and therefore
        // ends the attempt.
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            // errno is saved before the string work and the hooks, which may change it.
            int e = errno;
            std::string text = "2539-101 Open failed for file " + name + ", errno = " + std::to_string(e) + ".";
            bld_hooks()->openWindow(BLD_WIN_BUILDER);
            bld_hooks()->dialog(BLD_DLG_ERROR, text.c_str(), 0);
            return;
        }
    }
    bool written = bld_write_job_fd(fd, name.c_str());
    close(fd);
    if (!written) {
        unlink(name.c_str());
        return;
    }
    if (found_errors != 0) {
        // Cleared before asking, so that the next submission starts without the old flag. The
        // copied path is then owned by whichever callback answers.
        found_errors = 0;
        bld_hooks()->question("Errors occurred during creation of cmd file.  Continue submit with errors?",
                              "Continue Submit", "verify", bldReallySubmit, remove_declined, strdup(name.c_str()));
        return;
    }
    cmdSubmit(name.c_str(), 1, 1);
}

// Returns the lines with their newlines, ended by a null pointer and freed with bld_free_lines. A
// last line without a newline is given one; a file that cannot be opened gives null.
char** cmdViewJob(const char* path)
{
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return nullptr;
    std::vector<char*> lines;
    std::string cur;
    int c;
    while ((c = fgetc(f)) != EOF) {
        cur += static_cast<char>(c);
        if (c == '\n') {
            lines.push_back(strdup(cur.c_str()));
            cur.clear();
        }
    }
    if (!cur.empty())
        lines.push_back(strdup((cur + "\n").c_str()));
    fclose(f);
    char** out = static_cast<char**>(calloc(lines.size() + 1, sizeof(char*)));
    for (size_t i = 0; i < lines.size(); i++)
        out[i] = lines[i];
    return out;
}

void bld_free_lines(char** lines)
{
    if (lines == nullptr)
        return;
    for (char** l = lines; *l != nullptr; l++)
        free(*l);
    free(lines);
}

void bld_view()
{
    std::string name = g_temp_dir + "/xquorv_XXXXXX";
    // mkstemp writes the final name over the X characters, so it needs a writable, terminated
    // copy.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) {
        bld_hooks()->message("2539-123 Unable to create a temporary file.\n");
        bld_hooks()->message("2539-147 Cannot View this job.\n");
        return;
    }
    bld_hooks()->pressEnter();
    bld_write_job_fd(fd, buf.data());
    close(fd);
    char** lines = cmdViewJob(buf.data());
    // Once the lines are in memory the file is not needed, and removing it here covers the failure
    // path as well.
    unlink(buf.data());
    if (lines == nullptr || lines[0] == nullptr) {
        bld_free_lines(lines);
        bld_hooks()->message("2539-147 Cannot View this job.\n");
        return;
    }
    bld_hooks()->showLines("View the Entire Job", lines, 139);
    // The lines are freed as soon as showLines returns, so a hook that keeps them has to copy
    // them.
    bld_free_lines(lines);
}

static void overwrite_ok(void*, char* path)
{
    really_save(nullptr, path);
}

void check_for_file(const char* path)
{
    // Copied before anything is freed, so path may be keep_fileid itself. The name is remembered
    // as the next default even if overwriting is declined.
    char* copy = strdup(path);
    FILE* f = fopen(path, "r");
    if (f != nullptr) {
        fclose(f);
        bld_hooks()->question("Attention! File already exists.  Overwrite it?", "OK", "attention", overwrite_ok,
                              nullptr, strdup(path));
    } else {
        cmdSaveJob(path, 0);
    }
    free(keep_fileid);
    keep_fileid = copy;
}

// Offers the last name used, otherwise the executable with ".cmd" added, so "sim" gives "sim.cmd".
// The caller frees the result.
char* bld_save_default(const char* executableField)
{
    if (keep_fileid != nullptr)
        return strdup(keep_fileid);
    if (executableField == nullptr || *executableField == '\0')
        return strdup("");
    return strdup((std::string(executableField) + ".cmd").c_str());
}

void build_chdir(const char* path)
{
    char* dir = get_parent_directory(path);
    if (strcmp(dir, ".") != 0 && chdir(dir) != 0)
        dprintfx(D_FULLDEBUG, "Cannot change directories to %s: errno = %d\n", dir, errno);
    dprintfx(D_FULLDEBUG, "Changing directories to %s\n", dir);
    free(dir);
}

void build_submit(const char* name)
{
    build_chdir(name);
    cmdSubmit(name, 0, 0);
}

void build_submit_edit(const char* file)
{
    const char* edit = bld_hooks()->editCommand();
    build_chdir(file);
    // The edit command is left unquoted so that it can carry arguments, and only the file is
    // quoted. The "&" puts the editor in the background, and the null record means that no
    // completion is wanted.
    std::string command = std::string(edit != nullptr ? edit : "xterm -e vi") + " " + xq_shell_quote(file) + " &";
    bld_hooks()->runCommand(command.c_str(), nullptr);
}

void build_submit_shell(const char* file)
{
    const char* shell = bld_hooks()->shellCommand();
    build_chdir(file);
    std::string command = std::string(shell != nullptr ? shell : "xterm") + " &";
    bld_hooks()->runCommand(command.c_str(), nullptr);
}

// Null and an empty name both drop the cluster; null also gives no title. The title is a static
// string that the next call replaces, and name must not point to submit_cluster, which is freed
// first.
const char* bldSubmitCluster(const char* name)
{
    free(submit_cluster);
    submit_cluster = nullptr;
    if (name == nullptr)
        return nullptr;
    static std::string title;
    if (strcasecmp(name, "any") == 0) {
        submit_cluster = strdup(name);
        title = "Submit a job to any cluster";
    } else if (*name == '\0') {
        title = "Submit a job";
    } else {
        submit_cluster = strdup(name);
        title = std::string("Submit a job to ") + name + " ";
    }
    return title.c_str();
}
