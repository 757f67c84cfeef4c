// The builder window's Save, Restore, View and Submit commands over the builder model. The
// window itself comes later; until then the builder's fields are whatever the model holds.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bld_model.h"
#include "bld_restore.h"
#include "xq_callbacks.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

void xq_install_builder_hooks();

namespace {

void save_handler(const char* path, int)
{
    if (path != nullptr && *path != '\0')
        check_for_file(path);
}

void restore_handler(const char* path, int)
{
    if (path != nullptr && *path != '\0')
        read_input_file(path);
}

}  // namespace

void Build_Dialogue_Save(Widget, XtPointer, XtPointer)
{
    xq_install_builder_hooks();
    bld_ensure_job();
    bld_hooks()->pressEnter();
    char* name = bld_save_default(BuilderProcs->p.executable);
    tkFsbPrompt(main_window, 78, name, save_handler, nullptr, nullptr, "Save", 90);
    free(name);
}

void Build_Dialogue_Restore(Widget, XtPointer, XtPointer)
{
    xq_install_builder_hooks();
    tkFsbPrompt(main_window, 79, keep_fileid != nullptr ? keep_fileid : "", restore_handler, nullptr, nullptr,
                "Restore from File", 244);
}

void BuildView(Widget, XtPointer, XtPointer)
{
    xq_install_builder_hooks();
    bld_view();
}

void Build_Dialogue_Submit(Widget, XtPointer, XtPointer)
{
    xq_install_builder_hooks();
    bld_hooks()->pressEnter();
    cmdBuildJob();
}
