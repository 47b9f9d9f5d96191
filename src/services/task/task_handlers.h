// HTTP handlers of /task: bind the request, call the task operations, answer.
#pragma once

#include <vector>

#include "db/db.h"
#include "http/request.h"

namespace tamri::task::api {

// The page read of GetTaskList, sent with the session check.
std::vector<db::Statement> ReadAheadTaskList(const http::Request& req);

http::Response GetTaskList(http::Request& req);
http::Response GetTaskInfo(http::Request& req);
http::Response CreateTask(http::Request& req);
http::Response GetTriggerList(http::Request& req);
http::Response DeleteTask(http::Request& req);

}  // namespace tamri::task::api
