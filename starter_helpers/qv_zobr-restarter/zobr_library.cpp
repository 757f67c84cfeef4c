// The zobr library interface of the restart helper (see zobr_library.h).
#include "zobr_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/base/string.h"
#include "qvapi/paths.h"

// Binds three entry points of a shared library at run time and supplies the configuration record
// and callback that go with it. loadZobrLibrary fills the global handle and function table, and
// closeZobrLibrary empties both, so the table may be called through only between the two. The
// program name and error printer are separate settings, to be made before the calls whose messages
// they affect. The callback uses neither handle nor table; it passes a command line on through
// descriptor 1.
void* libzobr_handle = nullptr;
zobr_func_t zobr_func = {nullptr, nullptr, nullptr};

namespace {

const qv_mask_t kErrorClasses = D_SEVERE | D_NLS | D_NOHEADER;   // 0x80000082
const char* g_program = "qv_zobr-restarter";
Printer* g_error_printer = nullptr;

const char* library_path()
{
#ifdef QV_TEST_PATHS
    // Test builds: the test names the library (a fake one, or none at all).
    const char* p = getenv("QV_TEST_ZOBR_LIBRARY");
    if (p != nullptr && *p != '\0')
        return p;
#endif
    return QV_PATH_ZOBR_LIBRARY;
}

// Changes the default printer for good, not just for one message. Without a registered printer the
// current default stays in use.
void use_error_printer()
{
    if (g_error_printer != nullptr)
        Printer::setDefPrinter(g_error_printer);
}

// dlerror returns null when no error is pending; the empty text keeps a null pointer out of the %s
// arguments. Reading the error also clears it, so a second call would not return the same text.
const char* loader_error()
{
    const char* e = dlerror();
    return e != nullptr ? e : "";
}

}  // namespace

void zobr_set_program_name(const char* name)
{
    g_program = name != nullptr ? name : "qv_zobr-restarter";
}

void zobr_set_error_printer(Printer* p)
{
    g_error_printer = p;
}

void loadZobrLibrary()
{
    const char* path = library_path();
    (void)dlerror();
    libzobr_handle = dlopen(path, RTLD_LAZY);
    if (libzobr_handle == nullptr)
        throw new QvError(kErrorClasses, 1, nullptr, 1, 24,
                          "%1$s: 2512-027 Dynamic load of %2$s from %3$s failed. errno=%4$d [%5$s]\n", g_program,
                          path, "", 0, loader_error());
    struct {
        const char* name;
        zobr_entry_t* slot;
    } const symbols[] = {{"zobr_execute", &zobr_func.zobr_execute},
                         {"zobr_restart", &zobr_func.zobr_restart},
                         {"zobr_checkpoint", &zobr_func.zobr_checkpoint}};
    // The result is judged by dlerror, not by sym, because a symbol's value may legitimately be
    // null. That works only if an older pending error is cleared before each dlsym.
    for (const auto& s : symbols) {
        (void)dlerror();
        void* sym = dlsym(libzobr_handle, s.name);
        const char* err = dlerror();
        if (err != nullptr)
            throw new QvError(kErrorClasses, 1, nullptr, 1, 157,
                              "%1$s: 2512-713 Dynamic symbol %2$s not found in library %3$s. error was \"%4$s\"\n",
                              g_program, s.name, path, err);
        *s.slot = reinterpret_cast<zobr_entry_t>(sym);
    }
}

// The handle and the table are reset even when dlclose reports an error, so a second call returns
// 0 without unloading again. Entry points copied out of zobr_func earlier must not be used after
// this.
int closeZobrLibrary()
{
    if (libzobr_handle == nullptr)
        return 0;
    int rc = dlclose(libzobr_handle);
    libzobr_handle = nullptr;
    zobr_func = {nullptr, nullptr, nullptr};
    return rc;
}

// Stores the pointers getenv returns, without copying the text. The record is therefore valid only
// as long as those environment variables are not changed or removed. A null cfg is ignored.
void setupZobrConfig(_zobr_cfg_t* cfg)
{
    if (cfg == nullptr)
        return;
    cfg->log_file = getenv("ZOBR_LOG_FILE");
    cfg->log_priority = getenv("ZOBR_LOG_PRIORITY");
    cfg->zobrs_log = getenv("ZOBR_ZOBRS_LOG");
    cfg->kel_log = getenv("ZOBR_KEL_LOG");
    cfg->kel_log_priority = getenv("KEL_LOG_PRIORITY");
    cfg->reserved = nullptr;
    cfg->fd_restore_stdio0 = getenv("ZOBR_FD_RESTORESTDIO0");
}

// Logs all its arguments first, so a refused call can be followed in the log too, then checks them
// and writes the command line. A missing argument list or a mode of 2 or more is refused with 1
// before anything is written; in that case descriptor 1 stays open.
int zobr_init_callback(zobr_mode_t mode, int zobrs_count, const char** nodes, const char* vip_mask,
                       const char** vips, int zobrs_argc, char** zobrs_argv, void* init_data)
{
    dprintfx(D_ALWAYS, "In zobr_init_callback.\n");
    dprintfx(D_ALWAYS, "   a_mode=%d\n", mode);
    dprintfx(D_ALWAYS, "   a_zobrs_count=%d\n", zobrs_count);
    for (int i = 0; i < zobrs_count && nodes != nullptr; i++)
        dprintfx(D_ALWAYS, "   a_nodes[%d]=%s\n", i, nodes[i] != nullptr ? nodes[i] : "");
    dprintfx(D_ALWAYS, "   a_vip_mask=%s\n", vip_mask != nullptr ? vip_mask : "");
    for (int i = 0; i < zobrs_count && vips != nullptr; i++)
        dprintfx(D_ALWAYS, "   a_vips[%d]=%s\n", i, vips[i] != nullptr ? vips[i] : "");
    dprintfx(D_ALWAYS, "   a_zobrs_argc=%d\n", zobrs_argc);
    for (int i = 0; i < zobrs_argc && zobrs_argv != nullptr; i++)
        dprintfx(D_ALWAYS, "   a_zobrs_argv[%d]=%s\n", i, zobrs_argv[i] != nullptr ? zobrs_argv[i] : "");
    dprintfx(D_ALWAYS, "   a_init_data=%p\n", init_data);
    if (zobrs_argc == 0 || zobrs_argv == nullptr) {
        use_error_printer();
        dprintfx(D_SEVERE, "zobr_init_callback received 0 arguments for zobrs.\n");
        return 1;
    }
    if (mode >= 2) {
        use_error_printer();
        dprintfx(D_SEVERE, "zobr_init_callback invoked with mode %d.\n", mode);
        return 1;
    }
    string line;
    for (int i = 0; i < zobrs_argc; i++) {
        // A null argument adds only its blank. The arguments "a" and "b" give "a b " and a
        // newline, 5 bytes in all.
        line += zobrs_argv[i] != nullptr ? zobrs_argv[i] : "";
        line += " ";
    }
    line += "\n";
    dprintfx(D_ALWAYS, "About to write string over stdout: \n\t%s", line.data());
    const char* p = line.data();
    size_t left = static_cast<size_t>(line.length());
    // write may accept only part of the text, so the loop moves p on by what was taken: if 3 of 5
    // bytes go out, the next call offers the remaining 2. An interrupted call is repeated; a
    // result of 0 counts as failure, which prevents an endless loop.
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int e = errno;
            use_error_printer();
            dprintfx(D_SEVERE, "Unable to write zobrs arguments.  rc=%d, errno=%d (%s).\n", static_cast<int>(n), e,
                     strerror(e));
            return 1;
        }
        dprintfx(D_ALWAYS, "Wrote %d bytes over stdout.\n", static_cast<int>(n));
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(1);
    return 0;
}
