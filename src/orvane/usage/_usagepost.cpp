// orvane.usage._usagepost: sends one usage event to the developer platform.
// Posting never fails towards its caller: every failure is swallowed.
// No kernel of its own.
#include "http.hpp"
#include "pyclass.hpp"

using namespace orvane::bind;

namespace {

constexpr const char* kEventPath = "/zorn/sdk-data/";
constexpr Timeout kPostTimeout{10, 10};

void post_event(py::object uid, py::object alg_name, py::object task_status, py::object error_info) {
    // SDK_DATA_URL is looked up on the module at call time, so reassigning that attribute
    // redirects later posts.
    py::module_ self = imported("orvane.usage._usagepost");
    // get_identity must return at least two items: the record first, then the SDK code.
    py::tuple identity = imported("orvane.account").attr("get_identity")();
    py::object record = identity[0];
    py::object sdk_code = identity[1];
    // Statistics count as off only when the key is present and falsy; a record without the key is
    // still posted.
    if (record.contains("is_statistics") && !py::bool_(record["is_statistics"])) return;

    py::dict event;  // member order is part of the event layout
    // record.get yields None for a missing key, which json.dumps writes as null.
    event["user_id"] = record.attr("get")("user_id");
    event["sdk_code"] = sdk_code;
    // The UUID is converted to a string because json.dumps cannot serialise a UUID object.
    event["task_id"] = py::str(uid);
    event["alg_name"] = alg_name;
    // Sends the enum's integer, 1, 2 or 3, rather than the member name.
    event["task_status"] = task_status.attr("value");
    event["bit_count"] = record.attr("get")("bit_count");
    event["error_info"] = error_info;
    // json.dumps writes keys in dict insertion order, which is what keeps the layout above.
    py::object body = imported("json").attr("dumps")(event).attr("encode")("utf-8");

    py::dict headers;
    headers["Content-Type"] = "application/json";
    py::dict kwargs;
    kwargs["data"] = body;
    kwargs["headers"] = headers;
    // Any exception raised here, or earlier in post_event, is caught by post_sdk_data.
    http_request("post", self.attr("SDK_DATA_URL"), kwargs, kPostTimeout);
}

}  // namespace

PYBIND11_MODULE(_usagepost, m) {
    init_module(m, "Usage events: post_sdk_data sends one event and never raises.",
                {"enum",
                 "orvane.settings",
                 "urllib.parse",
                 {"orvane.account", on_call},
                 {"json", on_call},
                 {"orvane.cim._http", on_call}});
    py::module_ enum_mod = imported("enum");
    py::list members;
    members.append(py::make_tuple("START_CALL", 1));
    members.append(py::make_tuple("END_CALL", 2));
    members.append(py::make_tuple("EXCEPTION_CALL", 3));
    // Uses the functional Enum API; setting module and qualname makes repr and pickling refer to
    // this module.
    py::object task_status = enum_mod.attr("Enum")("TaskStatus", members, py::arg("module") = m.attr("__name__"),
                                                   py::arg("qualname") = "TaskStatus");
    task_status.attr("__doc__") = "Stage of a tracked call: started, returned, or raised.";
    m.attr("TaskStatus") = task_status;

    py::object settings = imported("orvane.settings");
    // Computed once at import, so later changes to settings.ZORN_URL do not affect it.
    m.attr("SDK_DATA_URL") = imported("urllib.parse").attr("urljoin")(settings.attr("ZORN_URL"), kEventPath);

    def_function(
        m, "post_sdk_data", "uid, alg_name, task_status=TaskStatus.START_CALL, error_info=''",
        [](py::object uid, py::object alg_name, py::object task_status, py::object error_info) {
            try {
                // Swallows every failure, both Python exceptions and C++ exceptions from any step,
                // so the background thread ends quietly.
                post_event(uid, alg_name, task_status, error_info);
            } catch (py::error_already_set&) {
                // Usage tracking must never change the caller's outcome.
            } catch (...) {
            }
        },
        "Post one usage event to SDK_DATA_URL as JSON.\n\n"
        "Skipped when the account's identity record switches statistics off\n"
        "(\"is_statistics\" falsy). Never raises; the response is not examined.");
}
