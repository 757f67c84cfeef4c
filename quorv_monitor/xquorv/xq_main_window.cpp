// The main window: a form holding the Messages pane (a label and a read-only scrolled text).
#include "xq_main_window.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/Text.h>

#include "xq_messages.h"

Widget xq_build_main_window(Widget parent)
{
    Widget form = XtVaCreateManagedWidget("main_window", xmFormWidgetClass, parent, nullptr);
    Widget label = XtVaCreateManagedWidget("messages_label", xmLabelWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    Arg args[10];
    int n = 0;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT);
    n++;
    XtSetArg(args[n], XmNeditable, False);
    n++;
    XtSetArg(args[n], XmNcursorPositionVisible, False);
    n++;
    XtSetArg(args[n], XmNtopAttachment, XmATTACH_WIDGET);
    n++;
    XtSetArg(args[n], XmNtopWidget, label);
    n++;
    XtSetArg(args[n], XmNleftAttachment, XmATTACH_FORM);
    n++;
    XtSetArg(args[n], XmNrightAttachment, XmATTACH_FORM);
    n++;
    XtSetArg(args[n], XmNbottomAttachment, XmATTACH_FORM);
    n++;
    Widget text = XmCreateScrolledText(form, const_cast<char*>("message_text"), args, static_cast<Cardinal>(n));
    XtManageChild(text);
    message_area.text = text;
    message_area.length = 0;
    return form;
}
