// The job script: text typed in the script window or read from a file becomes the first
// step's script lines; a job command file gives back its script. Also the class listings
// behind the builder's Class Choices.
#include "bld_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bld_model.h"

namespace {

// One line without its newline; false at the end of the file.
bool read_line(FILE* in, std::string* line)
{
    line->clear();
    // An int, so that the byte 0xFF is not taken for EOF.
    int c;
    bool any = false;
    while ((c = fgetc(in)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        *line += static_cast<char>(c);
    }
    // True when the last line has text but no newline, so "a\nb" gives two lines, while "a\n"
    // gives one and not an empty second.
    return any;
}

// The extra zeroed slot from calloc() is the terminating NULL. The caller owns the array and its
// strings; an empty list gives NULL and not an empty array.
char** to_array(const std::vector<std::string>& lines)
{
    if (lines.empty())
        return nullptr;
    char** out = static_cast<char**>(calloc(lines.size() + 1, sizeof(char*)));
    for (size_t i = 0; i < lines.size(); i++)
        out[i] = strdup(lines[i].c_str());
    return out;
}

// Every line of the stream with its newline.
std::vector<std::string> lines_of(FILE* in)
{
    std::vector<std::string> out;
    std::string line;
    while (read_line(in, &line))
        out.push_back(line + "\n");
    return out;
}

char** read_lines(const char* path)
{
    FILE* in = fopen(path, "r");
    if (in == nullptr)
        return nullptr;
    char** out = to_array(lines_of(in));
    fclose(in);
    return out;
}

}  // namespace

// When text is given, path is not looked at. A text of length 0 is not the same as no text: it is
// written as a single newline and comes back as one line.
char** cmdReadScriptFile(const char* path, const char* text, size_t length)
{
    if (text == nullptr)
        return path != nullptr ? read_lines(path) : nullptr;
    std::string name = std::string(bld_temp_dir()) + "/xquorv_XXXXXX";
    int fd = mkstemp(&name[0]);
    if (fd < 0) {
        bld_hooks()->message("Unable to create a temporary file.\n");
        return nullptr;
    }
    fchmod(fd, 0600);
    // From here the stream owns fd, so fclose() closes it; only the failure branch closes the
    // descriptor itself.
    FILE* out = fdopen(fd, "w");
    if (out == nullptr) {
        close(fd);
        unlink(name.c_str());
        bld_hooks()->message("2539-079 Unable to save Script.  Error in creating tempfile\n");
        return nullptr;
    }
    bool whole = fwrite(text, 1, length, out) == length;
    // The length test comes first, as text[length - 1] would lie before the buffer when length is
    // 0.
    if (whole && (length == 0 || text[length - 1] != '\n'))
        whole = fputc('\n', out) != EOF;
    // fclose() stands on the left of && so that it runs even after a failed write; it also reports
    // errors that show up only when the buffer is flushed.
    whole = fclose(out) == 0 && whole;
    if (!whole) {
        unlink(name.c_str());
        bld_hooks()->message("2539-078 Entire Script may not have been saved.\n");
        return nullptr;
    }
    char** lines = read_lines(name.c_str());
    unlink(name.c_str());
    return lines;
}

int cmdGetScript(const char* path)
{
    FILE* in = fopen(path, "r");
    if (in == nullptr)
        return 0;
    // From the lines "#!/bin/sh", "" and "cd work" only "cd work" is kept. A file with nothing to
    // keep still returns 1, and the script becomes NULL.
    std::vector<std::string> kept;
    std::string line;
    while (read_line(in, &line))
        if (!line.empty() && line[0] != '#')
            kept.push_back(line + "\n");
    fclose(in);
    bld_ensure_job();
    First_Proc->script_lines = to_array(kept);
    return 1;
}

void bld_save_script_text(const char* text, size_t length)
{
    if (text == nullptr || length == 0)
        return;
    char** lines = cmdReadScriptFile(nullptr, text, length);
    bld_ensure_job();
    // The old lines decide between the two messages, so they are tested and freed before the new
    // ones are stored.
    if (First_Proc->script_lines != nullptr) {
        bld_free_lines(First_Proc->script_lines);
        bld_hooks()->message("Current job script has been changed.\n");
    } else {
        bld_hooks()->message("Job script has been created.\n");
    }
    First_Proc->script_lines = lines;
}

int bld_count_lines(FILE* in)
{
    int n = 0;
    std::string line;
    while (read_line(in, &line))
        n++;
    return n;
}

std::vector<std::string> bld_class_names(FILE* in, int room)
{
    std::vector<std::string> out;
    std::string line;
    // The size is tested before reading, so no line is consumed once room is reached; a room of
    // zero or less gives no names.
    while (static_cast<int>(out.size()) < room && read_line(in, &line)) {
        if (line.compare(0, 10, "==========") != 0)
            continue;
        // The line after a separator is consumed here whatever it holds, so it cannot act as a
        // separator itself.
        if (!read_line(in, &line))
            break;
        if (line.size() <= 22)
            continue;
        // Skips blanks from offset 22 on and takes one word: with "small" at offset 24 followed by
        // blanks, the name is "small". A line that is blank from there on gives no name.
        size_t start = line.find_first_not_of(" \t", 22);
        if (start == std::string::npos)
            continue;
        size_t end = line.find_first_of(" \t", start);
        out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return out;
}

std::vector<std::string> bld_class_choices(int* lines)
{
    *lines = 0;
    FILE* in = popen("qvclass 2>&1", "r");
    if (in == nullptr)
        return {};
    *lines = bld_count_lines(in);
    pclose(in);
    // Standard error is counted with the listing, so a lone error line from the command ends here
    // with an empty list.
    if (*lines < 2)
        return {};
    in = popen("qvclass -l 2>&1", "r");
    if (in == nullptr)
        return {};
    // The short listing bounds the names taken from the long one: 8 lines allow at most 5 names,
    // and 2 or 3 lines allow none.
    std::vector<std::string> names = bld_class_names(in, *lines - 3);
    pclose(in);
    return names;
}
