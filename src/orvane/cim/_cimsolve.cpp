// orvane.cim._cimsolve orchestrates a task on the coherent Ising machine's cloud gateway: it writes the
// matrix as CSV text (kernel: orvane/csv.hpp), finds or submits the task, polls it, and keeps finished
// results in a local cache.
// Larger than other bindings because the task's life (argument checks,
// submission, polling, the result cache and its checks) is the module's whole
// job; the HTTP exchange, its time-outs and the mapping of its failures are in
// http.hpp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "convert.hpp"
#include "http.hpp"
#include "log.hpp"
#include "orvane/csv.hpp"
#include "pyclass.hpp"

using namespace orvane::bind;

namespace {

// Import name of this module: self_module re-imports it by this name to read GATEWAY_DOMAIN_NAME
// and CIMOptimizer at call time, and log() uses it as the logger name.
constexpr const char* kModule = "orvane.cim._cimsolve";

// ---------------------------------------------------------------- constants

constexpr const char* kCreateTaskUrl = "/api/system/software_task_manager_pro/create_sdk_task/";
// These paths start with '/', so urljoin in gateway_url keeps only the scheme and host of
// GATEWAY_DOMAIN_NAME and drops any path part of it (a base ending in /x/ loses the /x/).
constexpr const char* kGetTaskResultUrl = "/api/system/software_task_manager_pro/get_sdk_task_result/";
constexpr const char* kSignOssUrl = "/api/system/file/oss_signed_url/";

// Texts sent as the form's task_mode field and exposed as TaskMode; init compares the stored
// task_mode against these by equality, so a plain str "sampling" counts as SAMPLING.
constexpr const char* kOptimization = "optimization";
constexpr const char* kSampling = "sampling";
// Task codes are kept as text because same_code also compares types: a reply carrying the number
// 1000 instead of the text "1000" is not treated as COMPLETED.
constexpr const char* kTaskDoesNotExist = "10320";
constexpr const char* kCompleted = "1000";
constexpr const char* kValidating = "2001";
constexpr const char* kCalculating = "2002";
constexpr const char* kValidateFailed = "4001";
// Success is the text "0" while refused authorization is the number 401; each check builds a
// py::str or py::int_ to match the type the gateway sends.
constexpr const char* kSuccess = "0";
constexpr long kAuthFailed = 401;

// Time-out pairs handed to http_request for each kind of exchange; creating the task and
// downloading the result get the larger second figures.
constexpr Timeout kSignTimeout{10, 10};
constexpr Timeout kUploadTimeout{10, 10};
constexpr Timeout kCreateTimeout{100, 300};
constexpr Timeout kQueryTimeout{10, 10};
constexpr Timeout kDownloadTimeout{10, 300};

// Sent as the form fields task_source and sample_sort_mode on every creation request, whatever the
// task mode.
constexpr int kTaskSource = 6;
constexpr int kSampleSortMode = 2;
// Inclusive bounds checked by init in sampling mode only; kSampleRange spells out the same
// numbers, so both must change together.
constexpr long kMinSamples = 10;
constexpr long kMaxSamples = 2000;

// ---------------------------------------------------------------- messages

constexpr const char* kSampleRequired = "sample_number is required when task_mode is TaskMode.SAMPLING";
constexpr const char* kSampleInteger = "sample_number must be an integer value";
constexpr const char* kSampleRange = "sample_number must be between 10 and 2000 inclusive";
constexpr const char* kSaveDirRequired = "The save directory is required";
// Raised inside upload_file_to_oss when the signing reply has no usable url; the catch there then
// rewraps it as a ValueError with kUploadUnexpected in front.
constexpr const char* kNoUploadUrl = "未获取到上传 URL";
constexpr const char* kUploadNetworkError = "Network error during file upload: ";
constexpr const char* kUploadUnexpected = "Unexpected error during file upload: ";
constexpr const char* kCreateNetworkError = "Network error during task creation: ";
constexpr const char* kCreateFailed = "Task creation failed: ";
constexpr const char* kRetrieveFailed = "Failed to retrieve task: ";
constexpr const char* kAuthRefused =
    "The gateway refused the authorization (code 401); check the account's Authorization value: ";

// Format strings for log(); the %s is filled with the task name passed alongside.
constexpr const char* kLogSubmitted = "Task submit successfully, waiting for data validation. Task name: %s";
constexpr const char* kLogVerifying = "The task is being verified: %s";
constexpr const char* kLogCompleted = "Task completed: %s";
constexpr const char* kLogProcessing = "Task is still processing: %s";
constexpr const char* kLogCached = "Task calculation successful!, Task name: %s";
constexpr const char* kLogRequestError = "Request error: %s";

constexpr const char* kClassDoc = R"(Solve an Ising matrix on a coherent Ising machine through the cloud gateway.

The matrix is sent as a task identified by task_name and the MD5 digest of its
CSV text. solve(matrix) answers from the local result cache in save_dir when
the task has finished before; otherwise it asks the gateway, submits the task
when the gateway does not know it, and returns None while it is unfinished -
or, with wait=True, polls every `interval` minutes until the result is there.
The result (one spin configuration of -1/+1 per row) is cached under
<task_name>_<digest>_results.pkl.

save_dir is taken from CheckpointManager.save_dir when the optimizer is built.
The gateway address is GATEWAY_DOMAIN_NAME (environment variable
ORVANE_GATEWAY_DOMAIN_NAME); the Authorization header comes from the account.

Example::

    >>> ov.common.CheckpointManager.save_dir = '/tmp'
    >>> optimizer = ov.cim.CIMOptimizer(task_name='cim_optimizer_test', task_mode=TaskMode.OPTIMIZATION)
    >>> optimizer.solve(matrix)   # a 10 x 5 array of spins for a 5 x 5 matrix, once finished
)";

// ---------------------------------------------------------------- helpers

py::module_ self_module() { return imported(kModule); }

// str() of any Python object as UTF-8 text, used to build error and path messages.
std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

// Codes compare by value and type: the text "0" and the number 0 differ.
bool same_code(py::handle a, py::handle b) { return py::type::handle_of(a).is(py::type::handle_of(b)) && a.equal(b); }

// Arguments declared as text or map fail with TypeError otherwise.
void require(py::handle value, PyTypeObject* type, const char* what, const char* type_name) {
    // PyObject_TypeCheck accepts subclasses too, so a str or dict subclass passes these checks.
    if (!PyObject_TypeCheck(value.ptr(), type))
        raise_py(PyExc_TypeError, std::string(what) + " must be " + type_name + ", not " +
                                      text(py::type::handle_of(value).attr("__name__")));
}
void require_text(py::handle value, const char* what) { require(value, &PyUnicode_Type, what, "str"); }
void require_map(py::handle value, const char* what) { require(value, &PyDict_Type, what, "dict"); }

// Python's a + b (text concatenation with the host's own type errors).
py::object concat(py::handle a, py::handle b) {
    // PyNumber_Add returns a new reference, or null with the Python error set; stealing it hands
    // the single reference to the returned object.
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Endpoint path resolved against the gateway's base address (RFC 3986).
py::object gateway_url(const char* path) {
    // GATEWAY_DOMAIN_NAME is read from the module attribute on every call, so reassigning that
    // attribute redirects all later gateway requests.
    return imported("urllib.parse").attr("urljoin")(self_module().attr("GATEWAY_DOMAIN_NAME"), path);
}

// An exchange with one of the gateway's endpoints (an unreachable gateway
// names its address setting) or, to_gateway false, with any other address.
py::object http(const char* method, py::object url, py::dict kwargs, Timeout t, bool to_gateway = true) {
    // For gateway exchanges the gateway address goes to http_request so its failures can name that
    // setting; the signed upload and result downloads pass None instead.
    return http_request(method, url, kwargs, t,
                        to_gateway ? py::object(self_module().attr("GATEWAY_DOMAIN_NAME")) : py::object(py::none()));
}

// Fetched fresh on each call: init keeps one copy in _authorization for upload and creation, while
// status queries ask again every time.
py::object authorization_now() { return imported("orvane.account").attr("get_authorization")(); }

// Width of the optimizer's matrix, or None when no matrix is set.
py::object matrix_width(py::object self) {
    // len() of the stored matrix is its row count, used as the column count a result must have.
    py::object matrix = self.attr("matrix");
    if (matrix.is_none()) return py::none();
    return py::int_(py::len(matrix));
}

// `solutions` as int64 if it is a non-empty 2-D array of -1/+1 of the matrix's
// width; otherwise ValueError with `what` at the front.
py::object checked_spins(py::object solutions, py::object width, const std::string& what) {
    // Example: a 10 x 5 float array holding only 1.0 and -1.0 with width 5 passes and comes back
    // as int64; a 10 x 4 array, an empty one, a bool array or one holding 0 or NaN raises
    // ValueError.
    py::object np = numpy();
    py::array a = np.attr("asarray")(solutions);
    const char kind = a.dtype().kind();
    bool ok = a.ndim() == 2 && a.shape(0) > 0 && (kind == 'i' || kind == 'u' || kind == 'f');
    // Width is only compared when the optimizer has a matrix; without one any column count is
    // accepted.
    if (ok && !width.is_none()) ok = a.shape(1) == width.cast<py::ssize_t>();
    // abs(a) == 1 must hold for every entry, so 0, 0.5 and NaN all fail while 1.0 and -1.0 pass.
    if (ok) ok = truthy(np.attr("all")(np.attr("abs")(a).attr("__eq__")(1)));
    if (!ok) {
        // Names the expected width when it is known, for example "with 5 columns", else a generic
        // phrase.
        std::string cols = width.is_none() ? std::string("the matrix's") : text(width);
        raise_py(PyExc_ValueError, what + " is not a 2-D array of -1/+1 spins with " + cols + " columns (shape " +
                                       shape_text(a) + ", dtype " + text(a.dtype()) + ")");
    }
    // copy=False skips copying when the array is already int64; other integer or float arrays are
    // converted.
    return a.attr("astype")("int64", py::arg("copy") = false);
}

// ---------------------------------------------------------------- matrix CSV text

// The matrix's CSV text, written straight into a new ASCII str object that is
// sized from the first line (the GIL is taken back only to resize it).
template <class T>
py::object csv_text(py::handle matrix) {
    // The matrix converted to element type T, with "ising_matrix" naming it in conversion errors;
    // the array must stay alive because data points into it while the GIL is released.
    auto a = as_array<T>(matrix, "ising_matrix");
    const T* data = a.data();
    const py::ssize_t rows = a.shape(0), cols = a.shape(1);
    // One reusable row buffer, large enough for any row of cols values as orvane::csv bounds it;
    // format_row writes a row into it and returns its length.
    std::vector<char> line(orvane::csv::line_capacity(cols));
    auto format_row = [&](py::ssize_t i) {
        return static_cast<py::ssize_t>(orvane::csv::format_row(data + i * cols, cols, line.data()));
    };
    // The object is released first because PyUnicode_Resize may move the string and write its new
    // address back into raw; the fresh data pointer is returned since the old one may no longer be
    // valid.
    auto resize = [](py::object& text, py::ssize_t size) {
        PyObject* raw = text.release().ptr();
        const int failed = PyUnicode_Resize(&raw, size);
        text = py::reinterpret_steal<py::object>(raw);
        if (failed) throw py::error_already_set();
        return reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.ptr()));
    };
    // With no rows there is no first line to size the buffer from, so the empty text is returned
    // directly.
    if (rows == 0) return py::str("");
    py::ssize_t n = 0;
    {
        // Formatting reads only C buffers, so the GIL is released while it runs.
        py::gil_scoped_release nogil;
        n = format_row(0);
    }
    // Estimate from the first line: a 20-character line and 100 rows give 20*100 + 12*20 + 64 =
    // 2304 characters, leaving room for rows slightly longer than the first.
    py::ssize_t capacity = n * rows + rows / 8 * n + 64, length = 0;
    // A compact string with maximum character 127 stores one byte per character, so the
    // formatter's ASCII output can be copied straight into its data.
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_New(capacity, 127));
    if (!text) throw py::error_already_set();
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.ptr()));
    py::ssize_t i = 0;
    // The inner loop runs without the GIL and copies pending lines until the next one would not
    // fit; it leaves only to finish or to let the GIL-holding code below grow the string.
    while (true) {
        {
            py::gil_scoped_release nogil;
            while (true) {
                // n is the length of the line currently waiting in the buffer; the check comes
                // before the copy so the string is never overrun.
                if (length + n > capacity) break;
                std::memcpy(out + length, line.data(), static_cast<std::size_t>(n));
                length += n;
                // The next row is formatted only while rows remain, so after the loop the buffer
                // always holds the line still to be written.
                if (++i == rows) break;
                n = format_row(i);
            }
        }
        if (i == rows) break;
        // Grows by half, but at least enough for the waiting line: capacity 2304, length 2300 and
        // n 30 give max(3456, 2330) = 3456.
        capacity = std::max(capacity + capacity / 2, length + n);
        out = resize(text, capacity);
    }
    // Shrinks the string to the bytes actually written so it ends exactly after the last line.
    resize(text, length);
    return text;
}

py::object ising_to_csv(py::object ising_matrix) {
    // Dispatch is by NumPy dtype kind: bool, signed and unsigned integers keep exact text, and
    // every other kind goes through double.
    py::array raw = numeric_asarray(ising_matrix, "ising_matrix");
    if (raw.ndim() != 2) raise_py(PyExc_ValueError, "ising_matrix must be a 2-D array, got shape " + shape_text(raw));
    switch (raw.dtype().kind()) {
        case 'b':
            return csv_text<bool>(raw);
        case 'i':
            return csv_text<std::int64_t>(raw);
        case 'u':
            return csv_text<std::uint64_t>(raw);
        default:
            // Written as the float64 values the solver sees: a float32 matrix and its float64 copy are one task.
            return csv_text<double>(raw);
    }
}

// Non-str input raises TypeError here, before any encoding, so bytes are never hashed directly.
py::object str_to_md5_hash(py::object data) {
    require_text(data, "data");
    py::object bytes = data.attr("encode")("utf-8");
    return imported("hashlib").attr("md5")(bytes).attr("hexdigest")();
}

py::object ising_to_md5_hash(py::object ising_matrix) {
    // Both helpers are looked up on the module's CIMOptimizer at call time, so replacing them on
    // that class changes this digest too, matching what solve_task computes through self.
    py::object cls = self_module().attr("CIMOptimizer");
    return cls.attr("_str_to_md5_hash")(cls.attr("_ising_to_csv")(ising_matrix));
}

// ---------------------------------------------------------------- construction

void init(py::object cls, py::object self, py::object task_name, py::object wait, py::object interval,
          py::object project_no, py::object task_mode, py::object sample_number) {
    // The base initializer runs before any attribute here is set.
    super_attr(cls, self, "__init__")();
    self.attr("task_name") = task_name;
    self.attr("wait") = wait;
    // save_dir is copied when the optimizer is built; later changes to CheckpointManager.save_dir
    // do not affect existing optimizers.
    self.attr("save_dir") = imported("orvane.common").attr("CheckpointManager").attr("save_dir");
    self.attr("project_no") = project_no;
    self.attr("task_mode") = task_mode;
    self.attr("sample_number") = sample_number;
    py::object one = py::int_(1);
    // operator.gt keeps Python comparison rules: 0.5 or 1 become 1, while 3 or 2.5 stay as given;
    // a value that cannot be compared with 1 raises TypeError.
    self.attr("interval") = truthy(imported("operator").attr("gt")(interval, one)) ? interval : one;

    py::object modes = self_module().attr("TaskMode");
    py::object optimization = modes.attr("OPTIMIZATION"), sampling = modes.attr("SAMPLING");
    py::object stored_mode = self.attr("task_mode");
    // Behaves like an assert statement: under python -O (sys.flags.optimize above 0) an unknown
    // task_mode is not rejected here.
    const bool asserts = imported("sys").attr("flags").attr("optimize").cast<int>() == 0;
    if (asserts && !stored_mode.equal(optimization) && !stored_mode.equal(sampling))
        raise_py(PyExc_AssertionError, "task_mode 必须是 [" + text(optimization) + ", " + text(sampling) + "]中的一个");
    // sample_number is only validated in sampling mode; in optimization mode it is still sent as
    // given in the creation form.
    if (stored_mode.equal(sampling)) {
        // None and 0 both count as missing; a float such as 10.0 fails the integer check, and True
        // passes it but is then below the lower bound.
        if (!truthy(sample_number)) raise_py(PyExc_ValueError, kSampleRequired);
        if (!PyLong_Check(sample_number.ptr())) raise_py(PyExc_ValueError, kSampleInteger);
        if (sample_number < py::int_(kMinSamples) || sample_number > py::int_(kMaxSamples))
            raise_py(PyExc_ValueError, kSampleRange);
    }
    // Checked after the mode checks, so a bad task_mode or sample_number is reported before a
    // missing save_dir.
    if (self.attr("save_dir").is_none()) raise_py(PyExc_ValueError, kSaveDirRequired);
    // Taken once here and reused by upload and task creation.
    self.attr("_authorization") = authorization_now();
}

// ---------------------------------------------------------------- task submission

py::object upload_file_to_oss(py::object self, py::object file_name, py::object file_like_object) {
    require_text(file_name, "file_name");
    py::dict upload_headers;
    // The same Content-Type goes into the signing request as JSON text and onto the PUT itself.
    upload_headers["Content-Type"] = "text/csv";
    py::object sign_url = gateway_url(kSignOssUrl);
    try {
        return as_python_errors([&]() -> py::object {
            py::dict params;
            params["filename"] = file_name;
            params["request_headers"] = imported("json").attr("dumps")(upload_headers);
            params["need_sign"] = 1;
            py::dict auth;
            auth["Authorization"] = self.attr("_authorization");
            py::dict sign_kwargs;
            sign_kwargs["params"] = params;
            sign_kwargs["headers"] = auth;
            py::object body = http("get", sign_url, sign_kwargs, kSignTimeout).attr("json")();
            // A missing data key gives an empty dict and so no url; a data value of null makes
            // .get raise AttributeError, which the handler below reports as an unexpected upload
            // error.
            py::object data = body.attr("get")("data", py::dict());
            py::object url = data.attr("get")("url");
            py::object oss_file_url = data.attr("get")("oss_file_url");
            if (!truthy(url)) raise_py(PyExc_ValueError, kNoUploadUrl);

            // The whole stream is read at once; text is encoded as UTF-8 and bytes are sent
            // unchanged.
            py::object content = file_like_object.attr("read")();
            if (py::isinstance<py::str>(content)) content = content.attr("encode")("utf-8");
            py::dict put_kwargs;
            put_kwargs["data"] = content;
            put_kwargs["headers"] = upload_headers;
            // The signed address belongs to another host, so the exchange is not attributed to the
            // gateway setting.
            http("put", url, put_kwargs, kUploadTimeout, false);
            // May be None when the gateway sends no oss_file_url; create_task then leaves that
            // form field out.
            return oss_file_url;
        });
    } catch (py::error_already_set& e) {
        // Transport failures are checked first; any other Exception becomes the unexpected-error
        // ValueError, and non-Exception errors such as KeyboardInterrupt pass through unchanged.
        if (http_failed(e)) raise_chained(e, PyExc_ValueError, kUploadNetworkError + text(e.value()));
        if (e.matches(PyExc_Exception)) raise_chained(e, PyExc_ValueError, kUploadUnexpected + text(e.value()));
        throw;
    }
}

void create_task(py::object self, py::object csv_data, py::object task_name, py::object file_hash) {
    try {
        as_python_errors([&] {
            // The CSV text is wrapped in a stream because the upload reads it through read().
            py::object stream = imported("io").attr("StringIO")(csv_data);
            // Python's + keeps the host's own error when task_name is not text.
            py::object file_name = concat(task_name, py::str(".csv"));
            // Called through self so a subclass or a replaced method takes part in submission.
            py::object oss_file_url = self.attr("_upload_file_to_oss")(py::arg("file_name") = file_name,
                                                                       py::arg("file_like_object") = stream);

            py::dict form;  // field order is the form's order
            form["task_name"] = task_name;
            form["file_hash"] = file_hash;
            form["task_source"] = kTaskSource;
            // bit_num is the row count of self.matrix, so set_matrix must have stored this matrix
            // before a task is created.
            form["bit_num"] = py::len(self.attr("matrix"));
            py::object project_no = self.attr("project_no");
            // Optional fields are left out of the form entirely when None rather than sent empty.
            if (!project_no.is_none()) form["project_no"] = project_no;
            if (!oss_file_url.is_none()) form["oss_file_url"] = oss_file_url;
            form["file_name"] = file_name;
            form["task_mode"] = self.attr("task_mode");
            form["sample_number"] = self.attr("sample_number");
            form["sample_sort_mode"] = kSampleSortMode;

            py::dict auth;
            auth["Authorization"] = self.attr("_authorization");
            py::dict kwargs;
            kwargs["data"] = form;
            kwargs["headers"] = auth;
            py::object body = http("post", gateway_url(kCreateTaskUrl), kwargs, kCreateTimeout).attr("json")();
            py::object code = body.attr("get")("code");
            // A 401 reply is reported as refused authorization; any other code that is not the
            // text "0" counts as a failed creation.
            if (same_code(code, py::int_(kAuthFailed)))
                raise_py(PyExc_ValueError, kAuthRefused + text(body.attr("get")("msg")));
            if (!same_code(code, py::str(kSuccess)))
                raise_py(PyExc_ValueError, kCreateFailed + text(body.attr("get")("msg")));
        });
    } catch (py::error_already_set& e) {
        // Network failures get their own prefix; every other Exception, including the ValueErrors
        // raised above, is rewrapped under kCreateFailed.
        if (http_failed(e)) raise_chained(e, PyExc_ValueError, kCreateNetworkError + text(e.value()));
        if (e.matches(PyExc_Exception)) raise_chained(e, PyExc_ValueError, kCreateFailed + text(e.value()));
        throw;
    }
    // Logged only after the gateway accepted the task.
    log(kModule, "info", kLogSubmitted, task_name);
}

// ---------------------------------------------------------------- task polling

py::object get_task_result_internal(py::object /*self*/, py::object task_name, py::object file_hash) {
    py::dict params;
    params["task_name"] = task_name;
    params["md5_num"] = file_hash;
    py::dict headers;
    // Unlike upload and creation, each query asks for the authorization again.
    headers["Authorization"] = authorization_now();
    headers["Content-Type"] = "application/json";
    py::dict kwargs;
    kwargs["params"] = params;
    kwargs["headers"] = headers;
    py::object url = gateway_url(kGetTaskResultUrl);
    try {
        return http("get", url, kwargs, kQueryTimeout).attr("json")();
    } catch (py::error_already_set& e) {
        // A transport failure is logged and then re-raised unchanged; other errors are re-raised
        // without logging.
        if (http_failed(e)) log(kModule, "error", kLogRequestError, e.value());
        throw;
    }
}

py::object query_task_status(py::object self, py::object task_name, py::object file_hash) {
    require_text(task_name, "task_name");
    require_text(file_hash, "file_hash");
    py::object response =
        self.attr("_get_task_result_internal")(py::arg("task_name") = task_name, py::arg("file_hash") = file_hash);
    // A decoded JSON value that is not an object, such as a list or null, raises ValueError with
    // its repr.
    if (!py::isinstance<py::dict>(response)) raise_py(PyExc_ValueError, kRetrieveFailed + text(py::repr(response)));
    py::object code = response.attr("get")("code");
    // An unknown task is checked before authorization and success, and yields None so the caller
    // can try another name or submit.
    if (same_code(code, py::str(kTaskDoesNotExist))) return py::none();
    if (same_code(code, py::int_(kAuthFailed)))
        raise_py(PyExc_ValueError, kAuthRefused + text(response.attr("get")("msg")));
    // Success needs both the text code "0" and a data key; otherwise the whole reply is shown in
    // the error.
    if (!same_code(code, py::str(kSuccess)) || !response.contains("data"))
        raise_py(PyExc_ValueError, kRetrieveFailed + text(py::repr(response)));
    // The data value is returned unchecked; _handle_task_status is what requires it to be a dict.
    return response["data"];
}

py::object handle_task_status(py::object /*self*/, py::object task_data, py::object task_name) {
    require_map(task_data, "task_data");
    require_text(task_name, "task_name");
    // A missing code key raises KeyError. Order: failed validation raises, validating and
    // completed are logged by name, and every other code, CALCULATING included, counts as still
    // processing.
    py::object code = task_data["code"];
    if (same_code(code, py::str(kValidateFailed)))
        raise_py(PyExc_ValueError,
                 "Verification failed for task " + text(task_name) + ": " + text(task_data.attr("get")("desc")));
    if (same_code(code, py::str(kValidating))) {
        log(kModule, "info", kLogVerifying, task_name);
        return py::none();
    }
    if (same_code(code, py::str(kCompleted))) {
        log(kModule, "info", kLogCompleted, task_name);
        // Returns the code object itself, which the caller compares against the text "1000".
        return code;
    }
    log(kModule, "info", kLogProcessing, task_name);
    return py::none();
}

// ---------------------------------------------------------------- results and cache

py::object load_from_file(py::object /*self*/, py::object file_path) {
    py::object source = file_path;
    // Only str paths are checked for an address; other path objects go straight to read_csv.
    if (py::isinstance<py::str>(file_path)) {
        std::string lower = text(file_path.attr("lower")());
        if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) {
            // Downloaded with time-outs: a result server that never answers must not hang the solve.
            py::object response = http("get", file_path, py::dict(), kDownloadTimeout, false);
            source = imported("io").attr("BytesIO")(response.attr("content"));
        }
    }
    py::object frame =
        imported("pandas").attr("read_csv")(source, py::arg("header") = py::none(), py::arg("index_col") = false);
    return frame.attr("to_numpy")();
}

py::object save_task_result(py::object self, py::object task_data, py::object solution_file_path) {
    require_map(task_data, "task_data");
    require_text(solution_file_path, "solution_file_path");
    py::object location = task_data.attr("get")("result");
    py::object solutions = self.attr("_load_from_file")(location);
    // Checked before writing, so a malformed download is never cached; the message names the
    // result location.
    solutions = checked_spins(solutions, matrix_width(self), "The result file " + text(location));
    // Written with dump_array to the same path that check_existing_result reads on the next solve.
    imported("orvane.common._files").attr("dump_array")(solution_file_path, solutions);
    return solutions;
}

py::object check_existing_result(py::object self, py::object task_name, py::object result_filename) {
    require_text(task_name, "task_name");
    require_text(result_filename, "result_filename");
    py::module_ os_path = imported("os.path");
    py::object path = os_path.attr("join")(self.attr("save_dir"), result_filename);
    // No file means no cache, and the caller goes on to ask the gateway.
    if (!truthy(os_path.attr("exists")(path))) return py::none();
    py::object solutions;
    try {
        solutions = as_python_errors([&] {
            py::object loaded = imported("orvane.common._files").attr("load_array")(path);
            // The prefix "it" makes the joined message read "cannot be used: it is not a 2-D array
            // ...".
            return checked_spins(loaded, matrix_width(self), "it");
        });
    } catch (py::error_already_set& e) {
        // Errors that are not Exceptions pass through; any failure to load or check becomes a
        // ValueError naming the path, and the file is not removed, so solving stops until it is
        // deleted.
        if (!e.matches(PyExc_Exception)) throw;
        raise_chained(e, PyExc_ValueError,
                      "Cached result " + text(path) + " cannot be used: " + text(e.value()) +
                          "; delete it to fetch the result from the gateway again");
    }
    log(kModule, "info", kLogCached, task_name);
    return solutions;
}

py::object get_or_create_task(py::object self, py::object csv_data, py::object task_name, py::object solution_file_path,
                              py::object file_hash) {
    // Asked under the current name first, then under the legacy name task_name_hash, for example
    // job_ab12..., before anything is submitted.
    py::object task_data = self.attr("_query_task_status")(task_name, file_hash);
    if (task_data.is_none()) {
        py::object legacy_name = concat(concat(task_name, py::str("_")), file_hash);
        task_data = self.attr("_query_task_status")(legacy_name, file_hash);
    }
    if (task_data.is_none()) {
        // A new task is always created under task_name, never under the legacy name, and cannot be
        // finished yet, so None is returned.
        self.attr("_create_task")(csv_data, task_name, file_hash);
        return py::none();
    }
    // The state is logged with task_name even when the task was found under the legacy name.
    py::object status = self.attr("_handle_task_status")(task_data, task_name);
    // Only the exact text "1000" leads to downloading; validating, processing and all other states
    // return None.
    if (!same_code(status, py::str(kCompleted))) return py::none();
    return self.attr("_save_task_result")(task_data, solution_file_path);
}

py::object solve_task(py::object self, py::object ising_matrix) {
    ising_matrix = dense_if_sparse(ising_matrix, "ising_matrix");  // the task is sent as the whole matrix
    // Stored before the CSV is built so task creation's bit_num and the result width checks use
    // this matrix.
    self.attr("set_matrix")(ising_matrix);
    py::object csv_data = self.attr("_ising_to_csv")(ising_matrix);
    // The digest covers the exact CSV text, so equal values give the same task even across float
    // widths.
    py::object file_hash = self.attr("_str_to_md5_hash")(csv_data);

    py::module_ os = imported("os");
    py::object save_dir = self.attr("save_dir");
    // os.mkdir creates one level only; a missing parent directory makes it raise.
    if (!truthy(os.attr("path").attr("exists")(save_dir))) os.attr("mkdir")(save_dir);

    py::object task_name = self.attr("task_name");
    // Task t with digest h is cached as t_h_results.pkl in save_dir.
    py::object result_filename = concat(concat(concat(task_name, py::str("_")), file_hash), py::str("_results.pkl"));
    // The cache is consulted before any network request.
    py::object result = self.attr("_check_existing_result")(task_name, result_filename);
    if (!result.is_none()) return result;

    py::object solution_file_path = os.attr("path").attr("join")(save_dir, result_filename);
    // Without wait one round is made and None returned; with wait each round sleeps interval
    // minutes, such as 60 seconds for interval 1 or 150 for 2.5, including right after submission.
    while (true) {
        result = self.attr("_get_or_create_task")(csv_data, task_name, solution_file_path, file_hash);
        if (!result.is_none()) return result;
        if (!truthy(self.attr("wait"))) return py::none();
        py::object seconds = imported("operator").attr("mul")(self.attr("interval"), 60);
        imported("time").attr("sleep")(seconds);
    }
}

py::object get_task_result(py::object self, py::object ising_matrix) {
    // Does not call set_matrix or try the legacy name; only task_name and the matrix's digest are
    // queried.
    py::object file_hash = self.attr("_ising_to_md5_hash")(ising_matrix);
    py::object response = self.attr("_get_task_result_internal")(py::arg("task_name") = self.attr("task_name"),
                                                                 py::arg("file_hash") = file_hash);
    // JSON null is returned as None; any other non-object answer raises TypeError naming its type.
    if (!response.is_none() && !py::isinstance<py::dict>(response))
        raise_py(PyExc_TypeError, "get_task_result expected a JSON object from the gateway, got " +
                                      text(py::type::handle_of(response).attr("__name__")));
    return response;
}

// ---------------------------------------------------------------- binding

// A plain class whose attributes are the given constants.
py::object constant_class(py::module_ m, const char* name, const char* doc,
                          std::initializer_list<std::pair<const char*, py::object>> constants) {
    // Built with no bases, so the constants are plain class attributes.
    py::object cls = make_class(m, name, py::tuple(), doc);
    for (const auto& [attr, value] : constants) py::setattr(cls, attr, value);
    return cls;
}

}  // namespace

PYBIND11_MODULE(_cimsolve, m) {
    init_module(m, "CIMOptimizer: Ising matrices solved as tasks on the coherent Ising machine's cloud gateway.",
                {"orvane.core",
                 "orvane.core._matrix",
                 "orvane.common",
                 "orvane.settings",
                 "numpy",
                 {"orvane.common._files", on_call},
                 {"orvane.account", on_call},
                 {"orvane.cim._http", on_call},
                 {"requests", on_call},
                 {"pandas", on_call},
                 {"urllib.parse", on_call},
                 {"hashlib", on_call},
                 {"json", on_call},
                 {"io", on_call},
                 {"os", on_call},
                 {"os.path", on_call},
                 {"operator", on_call},
                 {"sys", on_call},
                 {"time", on_call}},
                kModule);

    m.attr("CREATE_TASK_URL") = kCreateTaskUrl;
    m.attr("GET_TASK_RESULT_URL") = kGetTaskResultUrl;
    m.attr("SIGN_OSS_URL") = kSignOssUrl;
    // Copied from orvane.settings once at import; later changes to the settings module do not
    // reach here, but reassigning this attribute does.
    m.attr("GATEWAY_DOMAIN_NAME") = imported("orvane.settings").attr("GATEWAY_DOMAIN_NAME");

    // The modes are plain str values, matching the texts sent in the form.
    constant_class(m, "TaskMode", "Task modes: OPTIMIZATION (the default) or SAMPLING (sample_number samples).",
                   {{"OPTIMIZATION", py::str(kOptimization)}, {"SAMPLING", py::str(kSampling)}});
    constant_class(m, "TaskStatusCode", "Task states and the unknown-task response code, as texts sent by the gateway.",
                   {{"TASK_DOES_NOT_EXISTS", py::str(kTaskDoesNotExist)},
                    {"COMPLETED", py::str(kCompleted)},
                    {"VALIDATING", py::str(kValidating)},
                    {"CALCULATING", py::str(kCalculating)},
                    {"VALIDATE_FAILED", py::str(kValidateFailed)}});
    // The two codes differ in type on purpose so same_code matches the gateway's replies.
    constant_class(m, "ResponseStatusCode",
                   "Gateway response codes: SUCCESS is the text \"0\", AUTH_FAILED the number 401.",
                   {{"SUCCESS", py::str(kSuccess)}, {"AUTH_FAILED", py::int_(kAuthFailed)}});

    py::object cls = make_class(m, "CIMOptimizer", solver_bases(), kClassDoc);
    def_method(
        cls, "__init__",
        "self, task_name, wait=False, interval=1, project_no=None, task_mode=TaskMode.OPTIMIZATION, "
        "sample_number=10",
        [cls](py::object self, py::object task_name, py::object wait, py::object interval, py::object project_no,
              py::object task_mode, py::object sample_number) {
            // cls is captured so init can call the base initializer of this class.
            init(cls, self, task_name, wait, interval, project_no, task_mode, sample_number);
        },
        "Create the optimizer for tasks named task_name.\n\n"
        "wait: poll until the result is there. interval: polling pause in minutes (at\n"
        "least 1). project_no: cloud project to file tasks under. task_mode: TaskMode.\n"
        "OPTIMIZATION or TaskMode.SAMPLING; sample_number (10..2000) is required in\n"
        "sampling mode. Needs CheckpointManager.save_dir to be set.");

    // Registered as static methods; solve_task calls them through self, so overriding them changes
    // both the CSV and the digest.
    def_static(cls, "_ising_to_csv", "ising_matrix", &ising_to_csv,
               "The matrix as CSV text: one line per row, values joined by ',', every line\n"
               "ending in '\\n'; integers in decimal, floats as the shortest text that reads\n"
               "back to the same float64 value (0.0, -0.0, 1e-05, 1e+16; float32 and float16\n"
               "entries are widened to float64 first), NaN as an empty field.");
    def_static(cls, "_str_to_md5_hash", "data", &str_to_md5_hash,
               "MD5 of the UTF-8 bytes of text `data`, as 32 lower-case hex digits.");
    def_static(cls, "_ising_to_md5_hash", "ising_matrix", &ising_to_md5_hash,
               "The task digest of a matrix: MD5 of its CSV text.");

    def_method(cls, "_upload_file_to_oss", "self, file_name, file_like_object", &upload_file_to_oss,
               "Upload the CSV held by a readable stream through an address the gateway\n"
               "signs; return the stored file's address (None when the gateway gave none).");
    def_method(cls, "_create_task", "self, csv_data, task_name, file_hash", &create_task,
               "Upload csv_data and create the task (task_name, file_hash) on the gateway.");
    def_method(cls, "_get_task_result_internal", "self, task_name, file_hash", &get_task_result_internal,
               "Ask the gateway about task (task_name, file_hash); return its decoded JSON answer.");
    def_method(cls, "_query_task_status", "self, task_name, file_hash", &query_task_status,
               "The task's data object, or None when the gateway does not know the task.");
    def_method(cls, "_handle_task_status", "self, task_data, task_name", &handle_task_status,
               "Log the task's state; return the state code once the task is finished, else\n"
               "None. A failed validation raises ValueError.");
    def_method(cls, "_load_from_file", "self, file_path", &load_from_file,
               "The 2-D array of the CSV at a local path or an http(s) address.");
    def_method(cls, "_save_task_result", "self, task_data, solution_file_path", &save_task_result,
               "Download the finished task's result, check that it holds -1/+1 spins of the\n"
               "matrix's width, cache it at solution_file_path and return it.");
    def_method(cls, "_check_existing_result", "self, task_name, result_filename", &check_existing_result,
               "The cached result in save_dir, or None when there is none. A file that is not\n"
               "a pickled array of -1/+1 spins is refused with ValueError naming it.");
    def_method(cls, "_get_or_create_task", "self, csv_data, task_name, solution_file_path, file_hash",
               &get_or_create_task,
               "Find the task (also under its legacy name) and return its result once\n"
               "finished; submit it when the gateway does not know it. None otherwise.");
    // solve_task runs the whole path: cache lookup, status query, submission and optional polling.
    def_method(cls, "_solve", "self, ising_matrix=None", &solve_task,
               "Solve ising_matrix on the machine: the cached result, the finished task's\n"
               "result, or None while it is unfinished and wait is false.");
    def_method(cls, "get_task_result", "self, ising_matrix", &get_task_result,
               "The gateway's raw answer about this optimizer's task for ising_matrix.");
    finish_class(cls);
}
