// Window hooks for the job builder's model without windows: records every message line,
// opened window, dialogue and question, answers field reads from a table, and keeps each
// question's OK action so that a test can press it.
#ifndef QVTEST_BUILDER_RECORDER_H
#define QVTEST_BUILDER_RECORDER_H

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bld_model.h"
#include "bld_runner.h"

namespace qvtest {

class BuilderRecorder : public BuilderHooks {
public:
    struct Question {
        std::string text, ok, name;
        void (*okFn)(void*, char*);
        void (*declined)(char*);
        char* path;
    };

    BuilderRecorder() { bld_set_hooks(this); }
    ~BuilderRecorder() override
    {
        for (Question& q : questions)
            free(q.path);
        bld_set_hooks(nullptr);
    }

    void message(const char* text) override { messages += text; }
    void openWindow(BldWindow w) override { windows.push_back(w); }
    void dialog(BldDialog, const char* text, int) override { dialogs.push_back(text); }
    const char* fieldText(BldField f) override
    {
        std::map<BldField, std::string>::const_iterator it = fields.find(f);
        return it == fields.end() ? "" : it->second.c_str();
    }
    void question(const char* text, const char* okLabel, const char* name, void (*ok)(void*, char*),
                  void (*declined)(char*), char* path) override
    {
        questions.push_back(Question{text, okLabel, name, ok, declined, path});
    }
    const char* classCkptDir(const char* cls) override
    {
        std::map<std::string, std::string>::const_iterator it = ckptDirs.find(cls != nullptr ? cls : "");
        return it == ckptDirs.end() ? nullptr : it->second.c_str();
    }
    const char* schedulerType() override { return scheduler.c_str(); }
    bool prompt() override { return promptOn; }
    void showLines(const char* title, char** lines, int) override
    {
        shownTitle = title;
        shown.clear();
        for (char** l = lines; *l != nullptr; l++)
            shown += *l;
    }
    bool runCommand(const char* command, BldCompletion* record) override
    {
        commands.push_back(command);
        return runner != nullptr && runner->start(command, record);
    }
    void refreshJobs() override { refreshes++; }
    void pressEnter() override { calls += "E"; }
    void builderClear() override { calls += "C"; }
    void setFields() override { calls += "F"; }
    void setToggles() override { calls += "T"; }
    void warning(const char* name, const char* text, int, void (*ok)()) override
    {
        dialogs.push_back(std::string(name) + ": " + text);
        warningOk = ok;
    }
    void askText(const char* title, int, int, const char* defaultText, void (*answer)(const char*)) override
    {
        asked.push_back(std::string(title) + " [" + defaultText + "]");
        askAnswer = answer;
    }
    const char* editCommand() override { return edit.empty() ? nullptr : edit.c_str(); }
    const char* shellCommand() override { return shell.empty() ? nullptr : shell.c_str(); }
    char** resourceNames(int* count) override
    {
        resourcePtrs.clear();
        for (std::string& r : resources)
            resourcePtrs.push_back(&r[0]);
        *count = static_cast<int>(resourcePtrs.size());
        return resourcePtrs.data();
    }
    int consumableCpusMode() override { return cpusMode; }
    void resourceField(const char* name, const char* value) override { resourceFields[name] = value; }
    void requirementField(int kind, const char* field, const char* text) override
    {
        shownFields[std::to_string(kind) + ":" + field] = text;
    }
    bool netProtocolOn(const char* protocol) override { return netOn.count(protocol) != 0; }
    bool netListed(const char* protocol, const char* name) override
    {
        return netLists.count(std::string(protocol) + ":" + name) != 0;
    }
    void netShowAdapter(const char* protocol, const char* name) override
    {
        netOn.insert(protocol);
        netShown = std::string(protocol) + ":" + name;
    }
    bool netArea(const char* protocol) override { return netAreas.count(protocol) != 0; }
    void netShowType(const char* protocol, const char* type, bool listed) override
    {
        netOn.insert(protocol);
        netShown = std::string(protocol) + (listed ? ":" : ":typed ") + type;
    }
    void netOption(const char* toggle, bool on) override
    {
        if (on)
            netToggles.insert(toggle);
        else
            netToggles.erase(toggle);
    }
    void netValue(const char* protocol, const char* field, const char* text) override
    {
        netValues[std::string(protocol) + ":" + field] = text;
    }

    void showText(const char* row, const char* text) override { texts[row] = text != nullptr ? text : ""; }
    bool showItem(const char* row, const char* item) override
    {
        items[row] = item != nullptr ? item : "";
        return listed.count(std::string(row) + ":" + (item != nullptr ? item : "")) != 0;
    }
    void showToggle(const char* toggle) override { toggles.push_back(toggle); }
    void mcmToggles(int code) override { mcmShown.push_back(code); }
    void clearResources() override { resourceClears++; }
    void saveResources() override { resourceSaves++; }
    void confirmZntUser() override { zntQuestions++; }

    // Presses OK (or declines) the oldest open question.
    void answer(bool ok)
    {
        Question q = questions.front();
        questions.erase(questions.begin());
        if (ok)
            q.okFn(nullptr, q.path);
        else if (q.declined != nullptr)
            q.declined(q.path);
        else
            free(q.path);
    }

    std::string messages;
    std::vector<BldWindow> windows;
    std::vector<std::string> dialogs;
    std::vector<Question> questions;
    std::map<BldField, std::string> fields;
    std::map<std::string, std::string> ckptDirs;
    std::string scheduler = "QV_DEFAULT";
    bool promptOn = true;
    std::string shownTitle, shown;
    std::vector<std::string> commands;
    BldShellRunner* runner = nullptr;
    int refreshes = 0;
    std::string edit, shell;
    // The configured consumable resources and the resources window's fields as filled.
    std::vector<std::string> resources;
    std::vector<char*> resourcePtrs;
    int cpusMode = 0;
    std::map<std::string, std::string> resourceFields;
    // Requirement window fields shown ("1:Machines"), and the network window's areas: those
    // switched on, the "MPI:en0" items of their lists, the last adapter shown.
    std::map<std::string, std::string> shownFields;
    std::set<std::string> netOn, netLists;
    std::string netShown;
    // The network window's areas present, option toggles on and filled fields ("MPI:instances").
    std::set<std::string> netAreas, netToggles;
    std::map<std::string, std::string> netValues;
    // What the job command file reader showed: text rows, drop-down items (and the "Group:g1"
    // items the lists hold), toggles switched on, MCM toggles, resources window actions and
    // znt_user questions.
    std::map<std::string, std::string> texts, items;
    std::set<std::string> listed;
    std::vector<std::string> toggles;
    std::vector<int> mcmShown;
    int resourceClears = 0, resourceSaves = 0, zntQuestions = 0;
    // The window calls of the step list in order: E store fields, C clear, F show, T toggles.
    std::string calls;
    void (*warningOk)() = nullptr;
    std::vector<std::string> asked;
    void (*askAnswer)(const char*) = nullptr;
};

}  // namespace qvtest

#endif
