// Job command file parser shared by the peer stand-ins (qvsubmit, qvuserproxy -p).
//
// A job command file is a shell script with directive lines
//     # @ keyword = value
// (keyword case-insensitive, blanks around '=' optional, "#@" accepted; "network.<protocol>"
// keeps its protocol in the keyword; trailing blanks of a value are dropped). "# @ queue" closes a
// step. Every other line belongs to the job script. A value that ends in '\' continues on the
// next line. An empty value ("# @ input =") resets the keyword.
//
// Carry-over: a keyword set before a queue statement stays in force for every later step until
// it is set again or reset, except step_name and dependency, which belong to the one step they
// are given for. job_name names the whole job (the last value given before a queue statement
// wins).
#ifndef QVPEER_JCF_PARSE_H
#define QVPEER_JCF_PARSE_H

#include <map>
#include <string>
#include <vector>

enum class JcfJobType { Serial = 0, Parallel = 1, Mpich = 2 };

struct JcfStep {
    // Keyword (lower case) -> value, as in force when the step's queue statement was read.
    std::map<std::string, std::string> keywords;
    std::string name;   // step_name, or the step's index ("0", "1", ...)
    int line = 0;       // line of the queue statement

    bool has(const std::string& keyword) const { return keywords.count(keyword) != 0; }
    // The value, or dflt when the keyword is not in force.
    std::string value(const std::string& keyword, const std::string& dflt = std::string()) const
    {
        std::map<std::string, std::string>::const_iterator it = keywords.find(keyword);
        return it == keywords.end() ? dflt : it->second;
    }

    // Checked values (validated when the file was parsed).
    JcfJobType job_type() const { return job_type_; }
    int node() const { return node_min_; }          // 0 when not given; minimum of "min,max"
    int node_max() const { return node_max_; }      // 0 when not given; equals node() for "n"
    int tasks_per_node() const { return tasks_per_node_; }   // 0 when not given
    int total_tasks() const { return total_tasks_; }         // 0 when not given
    long wall_clock_limit() const { return wall_clock_limit_; }  // seconds; -1 not given or unlimited

    JcfJobType job_type_ = JcfJobType::Serial;
    int node_min_ = 0;
    int node_max_ = 0;
    int tasks_per_node_ = 0;
    int total_tasks_ = 0;
    long wall_clock_limit_ = -1;
};

struct JcfJob {
    std::string job_name;           // empty when the file gives none
    std::vector<JcfStep> steps;     // one per queue statement, in file order
    std::string script;             // every line that is not a directive, with its newline
    std::vector<std::string> warnings;  // e.g. directives after the last queue statement
};

// Parses text; file names the file in error messages. On failure returns false and sets error
// to "<file>, line <n>: <reason>" (or "<file>: <reason>" for a file-wide fault).
bool jcf_parse_text(const std::string& text, const std::string& file, JcfJob& job, std::string& error);
// Reads and parses the file at path.
bool jcf_parse_file(const std::string& path, JcfJob& job, std::string& error);

// The pieces, for callers that check single values.
bool jcf_is_keyword(const std::string& lowerKeyword);
bool jcf_job_type_from(const std::string& text, JcfJobType& out);   // case-insensitive
const char* jcf_job_type_name(JcfJobType t);                        // "serial", "parallel", "mpich"
// "[[HH:]MM:]SS" or plain seconds; "unlimited" gives -1. Only the hard limit of
// "hard,soft" is read.
bool jcf_parse_seconds(const std::string& text, long& seconds);
// A size limit "n[unit][,n[unit]]" (units b, w, kb, kw, mb, mw, gb, gw, tb, tw, pb, eb, any
// case) in bytes; "unlimited" gives -1. A single value is both hard and soft limit.
bool jcf_parse_size_limit(const std::string& text, long long& hard, long long& soft);
// A start date "[MM/DD/YY[YY]] [HH:MM[:SS]]" in local time, as seconds since the epoch.
bool jcf_parse_startdate(const std::string& text, long& when);
// A decimal integer >= minimum (blanks around allowed, nothing else).
bool jcf_parse_int(const std::string& text, int minimum, int& out);

#endif
