#include "cluster_info_option.h"

#include <sstream>
#include <vector>

#include "job_step.h"
#include "qvapi/records.h"

ClusterInfo* qvpeer_parse_cluster_info(const std::string& text, std::string& error)
{
    std::string origin, user, target, moved;
    bool haveTarget = false, haveMoved = false;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (eq == std::string::npos || value.empty()) {
            error = "--cluster-info: \"" + item + "\" is not NAME=VALUE";
            return nullptr;
        }
        if (key == "origin" && origin.empty()) {
            origin = value;
        } else if (key == "user" && user.empty()) {
            user = value;
        } else if (key == "target" && !haveTarget) {
            target = value;
            haveTarget = true;
        } else if (key == "moved" && !haveMoved && (value == "0" || value == "1")) {
            moved = value;
            haveMoved = true;
        } else {
            error = "--cluster-info: unknown, repeated or bad item \"" + item + "\"";
            return nullptr;
        }
    }
    if (origin.empty() || user.empty()) {
        error = "--cluster-info needs origin=CLUSTER,user=USER[,target=CLUSTER][,moved=1]";
        return nullptr;
    }
    ClusterInfo* ci = new ClusterInfo();
    ci->get_ref("qvpeer --cluster-info");
    ci->submitting_cluster = origin.c_str();
    ci->sending_cluster = origin.c_str();
    ci->submitting_user = user.c_str();
    if (haveTarget) {
        ci->scheduling_cluster = target.c_str();
        ci->target_clusters.insert(string(target.c_str()));
    }
    ci->moved = moved == "1" ? 1 : 0;
    return ci;
}

void qvpeer_give_cluster_info(Job* job, ClusterInfo* info)
{
    if (job->cluster_info != nullptr)
        job->cluster_info->rel_ref("qvpeer --cluster-info");
    job->cluster_info = info;
    job->is_remote = 1;
    job->submitting_cluster = info->submitting_cluster;
    job->sending_cluster = info->sending_cluster;
    job->submitting_user = info->submitting_user;
    job->scheduling_cluster = info->scheduling_cluster;
}

bool qvpeer_parse_file_pair(const std::string& text, std::string& entry, std::string& error)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
        text.find(':', colon + 1) != std::string::npos || text.find(' ') != std::string::npos) {
        error = "--output-file takes SUBMIT-PATH:EXEC-PATH, not \"" + text + "\"";
        return false;
    }
    entry = text.substr(0, colon) + " " + text.substr(colon + 1);
    return true;
}
