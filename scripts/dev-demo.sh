#!/usr/bin/env bash
# The whole road of an image on one machine, against a service started by scripts/dev.sh (run it
# in another terminal first): uploads a small data template, creates a base-image build of both
# architectures in the local registry's project, registers a webhook endpoint served by this
# script, starts a task and follows it. The CI stand-in builds the images, pushes them to the
# local registry and reports through the broker; the script ends when the task is final and shows
# the manifest list, the artifacts and the webhook delivery (its signature checked).
#
#   scripts/dev-demo.sh [BASE_URL]        default http://127.0.0.1:8080
#
# Each run uses a new build name, so it can be repeated. Exits non-zero unless the task succeeds
# and the signed delivery arrives.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-http://127.0.0.1:8080}/api/v1
[ -f .dev/admin-password ] || { echo "run scripts/dev.sh first" >&2; exit 2; }

exec python3 - "$base" "$(cat .dev/admin-password)" <<'PY'
import base64, hashlib, hmac, http.server, json, sys, threading, time, urllib.request, uuid

base, password = sys.argv[1], sys.argv[2]
run = time.strftime("%H%M%S")

def call(method, path, body=None, token=None, content_type="application/json", auth=None):
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", content_type)
    if token:
        req.add_header("Cookie", "token=" + token)
    if auth:
        req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    with urllib.request.urlopen(req, timeout=30) as r:
        answer = json.load(r)
    if answer.get("code") != 0:
        sys.exit(f"{method} {path}: {answer}")
    return answer.get("data")

token = call("POST", "/auth/login", auth="admin:" + password)["token"]
print("logged in as admin")

# A data template file: 32-byte version, entry count, then each entry (UUID, SHA-256 of the
# content, type 1 = base image, name, version, content), numbers big-endian.
template_id = str(uuid.uuid4())
content = b"name: demo\npackages:\n  - bash\n"
def u(n, width): return n.to_bytes(width, "big")
entry = (uuid.UUID(template_id).bytes + hashlib.sha256(content).digest() + u(1, 1) +
         u(4, 1) + b"demo" + u(3, 1) + b"1.0" + u(len(content), 4) + content)
file = f"v1.0-{time.strftime('%Y%m%d')}".encode().ljust(32, b" ") + u(1, 4) + entry
boundary = "----tamri-demo"
multipart = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
             f"filename=\"templates.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n"
             ).encode() + file + f"\r\n--{boundary}--\r\n".encode()
call("POST", "/templates/upload", multipart, token, "multipart/form-data; boundary=" + boundary)
print("uploaded data template", template_id)

# The webhook receiver: keeps the raw bodies and signatures of the deliveries.
deliveries = []
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        deliveries.append((self.headers.get("X-Webhook-Signature", ""), body))
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Hook)
threading.Thread(target=server.serve_forever, daemon=True).start()
hook_token = uuid.uuid4().hex
call("POST", "/webhook/create", {"name": "demo-" + run,
     "url": f"http://127.0.0.1:{server.server_port}/hook", "token": hook_token, "enable": True},
     token)
print(f"webhook endpoint http://127.0.0.1:{server.server_port}/hook registered")

build = call("POST", "/build/create-baseimage", {
    "build_name": "demo-" + run, "image_project": "library", "image_repo": "demo",
    "image_tag": run, "architectures": ["x86_64", "aarch64"], "template_uuid": template_id,
    "package_list": ["bash"], "sync_latest": True}, token)
build_id = build["id"]
print(f"base-image build {build_id}: library/demo:{run}")

call("POST", "/task/create", {"build_id": build_id}, token)
tasks = call("GET", f"/task/list?build_id={build_id}&page=1&page_size=1", token=token)
task = tasks["data"][0]["task_id"]
print("task", task, "started")
last = None
for _ in range(600):
    detail = call("GET", "/task/detail?uuid=" + task, token=token)
    state = (detail["task_status"], detail.get("task_message", ""))
    if state != last:
        print(f"  status {state[0]}: {state[1]}")
        last = state
    if state[0] >= 3:
        break
    time.sleep(0.5)
if last[0] != 3:
    sys.exit("the task did not succeed; see .dev/ci_standin.log and the service's output")

lists = call("GET", f"/artifact/manifest/list?build_id={build_id}", token=token)
for m in lists["data"]:
    print(f"manifest list sha256:{m['sha256']} tags {m['tags']}")
artifacts = call("GET", "/artifact/list?task_id=" + task, token=token)
for a in artifacts["data"]:
    print(f"artifact {a.get('arch', '?')} sha256:{a['sha256']}")

for _ in range(100):
    if deliveries:
        break
    time.sleep(0.1)
if not deliveries:
    sys.exit("no webhook delivery arrived")
signature, body = deliveries[0]
want = "sha256=" + hmac.new(hook_token.encode(), body, hashlib.sha256).hexdigest()
event = json.loads(body)
print(f"webhook delivery: task {event.get('taskStatus')} {event.get('taskMessage')}, "
      f"{event.get('imagePullUrl')}, signature "
      f"{'valid' if hmac.compare_digest(signature, want) else 'INVALID'}")
if not hmac.compare_digest(signature, want):
    sys.exit(1)
print("done: the image is in the local registry as library/demo:" + run)
PY
