#!/usr/bin/env python3
"""Writes the seed inputs under fuzz/corpus/<target>/ (run from anywhere; overwrites seed-*).

Seeds are small valid inputs of each format plus a few near-misses; the fuzzer mutates them.
Regression inputs found by fuzzing are kept beside them as crash-* files and are not touched.
"""
import base64
import hashlib
import hmac
import json
import os
import sqlite3
import struct
import tempfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
JWT_KEY = b"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def template_file():
    def entry(uuid_hex, typ, name, version, content):
        return (bytes.fromhex(uuid_hex) + hashlib.sha256(content).digest() + bytes([typ]) +
                bytes([len(name)]) + name + bytes([len(version)]) + version +
                struct.pack(">I", len(content)) + content)

    header = b"v1.0-20240101".ljust(32, b" ")
    e1 = entry("0123456789abcdef0123456789abcdef", 1, b"base", b"1.0", b"FROM scratch\n")
    e2 = entry("fedcba9876543210fedcba9876543210", 2, b"app", b"2.1", b'{"k":"v"}')
    put("template_file", "two-entries", header + struct.pack(">I", 2) + e1 + e2)
    put("template_file", "empty", header + struct.pack(">I", 0))
    put("template_file", "short", header + struct.pack(">I", 1) + e1[:40])


def repomd():
    doc = """<?xml version="1.0" encoding="UTF-8"?>
<repomd xmlns="http://linux.duke.edu/metadata/repo" xmlns:rpm="http://linux.duke.edu/metadata/rpm">
  <revision>1700000000</revision>
  <data type="primary">
    <checksum type="sha256">{h}</checksum>
    <open-checksum type="sha256">{h}</open-checksum>
    <location href="repodata/{h}-primary.xml.gz"/>
    <timestamp>1700000000</timestamp>
    <size>1234</size>
    <open-size>5678</open-size>
  </data>
  <data type="primary_db">
    <checksum type="sha256">{h}</checksum>
    <open-checksum type="sha256">{h}</open-checksum>
    <location href="repodata/{h}-primary.sqlite.bz2"/>
    <timestamp>1700000000</timestamp>
    <size>2345</size>
    <open-size>106496</open-size>
    <database_version>10</database_version>
  </data>
</repomd>
""".format(h=hashlib.sha256(b"x").hexdigest())
    put("repomd", "createrepo", doc)
    put("repomd", "prefixed",
        '<r:repomd xmlns:r="urn:x"><r:revision> 7 </r:revision><r:data type="other">'
        '<r:size><![CDATA[12]]></r:size><location href="a"/></r:data></r:repomd>')


def primary_db():
    schema = """
    CREATE TABLE db_info (dbversion INTEGER, checksum TEXT);
    CREATE TABLE packages (pkgKey INTEGER PRIMARY KEY, pkgId TEXT, name TEXT, arch TEXT,
      version TEXT, epoch TEXT, release TEXT, time_build INTEGER, size_package INTEGER,
      size_installed INTEGER, size_archive INTEGER, location_href TEXT, checksum_type TEXT);
    """
    rows = [
        (1, "a" * 64, "bash", "x86_64", "5.1.8", "0", "6.el9", 1690000000, 1800000, 7000000,
         7100000, "Packages/b/bash-5.1.8-6.el9.x86_64.rpm", "sha256"),
        (2, "b" * 64, "zlib", "noarch", "1.2.11", "1", "40.el9", 1690000001, 90000, 200000,
         210000, "Packages/z/zlib-1.2.11-40.el9.noarch.rpm", "sha256"),
    ]
    variants = {
        "two-packages": rows,
        "null-column": [rows[0][:2] + (None,) + rows[0][3:]],
        "text-epoch": [rows[0][:5] + ("x1",) + rows[0][6:]],
    }
    for name, content in variants.items():
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "p.sqlite")
            db = sqlite3.connect(path)
            db.execute("PRAGMA page_size = 512")
            db.executescript(schema)
            db.executemany("INSERT INTO packages VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", content)
            db.commit()
            db.execute("VACUUM")
            db.close()
            with open(path, "rb") as f:
                put("primary_db", name, f.read())
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "p.sqlite")
        db = sqlite3.connect(path)
        db.execute("PRAGMA page_size = 512")
        db.executescript("CREATE TABLE t (x); CREATE VIEW packages AS SELECT * FROM t;")
        db.close()
        with open(path, "rb") as f:
            put("primary_db", "view", f.read())


def frame(serialize_type, header, body=b""):
    return struct.pack(">I", (serialize_type << 24) | len(header)) + header + body


def remoting_frame():
    hdr = {"code": 0, "flag": 1, "language": "JAVA", "opaque": 3, "version": 317,
           "serializeTypeCurrentRPC": "JSON",
           "extFields": {"queueId": "0", "nextBeginOffset": "10", "minOffset": 0}}
    put("remoting_frame", "json", frame(0, json.dumps(hdr).encode(), b"\x00\x01body"))
    route = b'{"brokerDatas":[{"brokerAddrs":{0:"127.0.0.1:10911"},"brokerName":"b"}],' \
            b'"queueDatas":[{"brokerName":"b","readQueueNums":4,"perm":6}]}'
    put("remoting_frame", "route", frame(0, json.dumps({"code": 0, "flag": 1}).encode(), route))
    ext = b""
    for k, v in ((b"topic", b"status"), (b"queueId", b"3")):
        ext += struct.pack(">H", len(k)) + k + struct.pack(">I", len(v)) + v
    binary = (struct.pack(">hBhii", 11, 1, 317, 5, 0) + struct.pack(">I", 2) + b"ok" +
              struct.pack(">I", len(ext)) + ext)
    put("remoting_frame", "binary", frame(1, binary, b"payload"))


def stored_message(body, topic, props, v2=False, v6=False, compressed=False, offset=0):
    magic = 0xDAA320AB if v2 else 0xDAA320A7
    sys_flag = (0x30 if v6 else 0) | ((0x1 | (0x3 << 8)) if compressed else 0)
    if compressed:
        body = zlib.compress(body)
    host = (b"\x00" * 15 + b"\x01") if v6 else b"\x7f\x00\x00\x01"
    rest = struct.pack(">IiiiqqiQ", magic, 0, 1, 0, offset, 4096 + offset, sys_flag,
                       1700000000000)
    rest += host + struct.pack(">I", 5555) + struct.pack(">Q", 1700000000001)
    rest += host + struct.pack(">I", 10911) + struct.pack(">iqI", 0, 0, len(body)) + body
    rest += (struct.pack(">H", len(topic)) if v2 else bytes([len(topic)])) + topic
    rest += struct.pack(">H", len(props)) + props
    return struct.pack(">I", 4 + len(rest)) + rest


def stored_messages():
    props = b"UNIQ_KEY\x01AC11000100002A9F0000000000000001\x02KEYS\x01task-1\x02"
    put("stored_message", "plain", stored_message(b'{"status":"ok"}', b"status", props))
    put("stored_message", "two",
        stored_message(b"first", b"data", props, offset=1) +
        stored_message(b"second", b"data", b"", v2=True, v6=True, offset=2))
    put("stored_message", "zlib", stored_message(b"x" * 300, b"status", props, compressed=True))


def multipart():
    body = (b'--XyZ\r\nContent-Disposition: form-data; name="file"; filename="dir/a.bin"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\nDATA\r\n"
            b'--XyZ\r\nContent-Disposition: form-data; name="name"\r\n\r\nvalue\r\n--XyZ--\r\n')
    put("multipart", "form", b"multipart/form-data; boundary=XyZ\n" + body)
    put("multipart", "quoted-boundary",
        b'multipart/form-data; charset=utf-8; boundary="a b\\"c"\n--a b"c\n'
        b'content-disposition: form-data; name=file; filename=""\n\n\n--a b"c--')


def json_binding():
    put("json_binding", "full", json.dumps({
        "name": "abc", "email": "a@b.c", "id": 5, "page": 2, "page_size": 10, "enabled": True,
        "public": False, "names": ["x", "y"], "ids": [1, 2], "extra": {"a": [1, {"b": None}]}}))
    put("json_binding", "types", '{"name": 1, "id": "5", "names": "x", "ids": [1.5], "public": 0}')
    put("json_binding", "query", "name=abc&id=5&names=x&names=y&ids=1&enabled=true&public=0"
        "&page_size=%31%30&email=a%40b.c")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


def session_token():
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({
        "uuid": "u-1", "username": "admin", "name": "Admin", "is_admin": True,
        "is_oauth": False, "pending_signup": False, "exp": 1800000000, "nbf": 1600000000,
        "iat": 1600000000}).encode())
    signing = header + b"." + payload
    sig = b64url(hmac.new(JWT_KEY, signing, hashlib.sha256).digest())
    put("session_token", "signed", b"\x00" + signing + b"." + sig)
    put("session_token", "to-sign", b"\x01" + json.dumps({"alg": "HS256"}).encode() + b"\n" +
        json.dumps({"uuid": "u-2", "username": "dev", "exp": 1800000000.5, "iat": 1}).encode())
    none = b64url(b'{"alg":"none"}')
    put("session_token", "alg-none", b"\x00" + none + b"." + payload + b".")


def sha(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def registry_manifest():
    config = json.dumps({
        "architecture": "amd64", "os": "linux", "created": "2024-03-05T14:07:09Z",
        "config": {"Env": ["PATH=/usr/bin"], "Cmd": ["/bin/sh"], "Labels": {"a": "b"}},
        "rootfs": {"type": "layers", "diff_ids": [sha(b"l1"), sha(b"l2")]},
        "history": [{"created_by": "ADD rootfs.tar /"}, {"created_by": "CMD", "empty_layer": True}],
    }).encode()
    put("registry_manifest", "config", config)
    layers = [{"mediaType": "application/vnd.docker.image.rootfs.diff.tar.gzip", "size": 1024,
               "digest": sha(b"a")},
              {"mediaType": "application/vnd.docker.image.rootfs.diff.tar.gzip", "size": 2048,
               "digest": sha(b"b"), "urls": ["https://example.com/b"]}]
    put("registry_manifest", "docker-manifest", json.dumps({
        "schemaVersion": 2,
        "mediaType": "application/vnd.docker.distribution.manifest.v2+json",
        "config": {"mediaType": "application/vnd.docker.container.image.v1+json",
                   "size": len(config), "digest": sha(config)},
        "layers": layers}))
    put("registry_manifest", "oci-manifest", json.dumps({
        "schemaVersion": 2,
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "size": 7,
                   "digest": "sha512:" + hashlib.sha512(b"c").hexdigest()},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", "size": 0,
                    "digest": sha(b"")}],
        "subject": {"mediaType": "application/vnd.oci.image.manifest.v1+json", "size": 5,
                    "digest": sha(b"s")},
        "annotations": {"org.opencontainers.image.created": "2024-03-05"}}))

    def entry(arch, variant=None):
        platform = {"architecture": arch, "os": "linux"}
        if variant:
            platform["variant"] = variant
        return {"mediaType": "application/vnd.oci.image.manifest.v1+json", "size": 500,
                "digest": sha(arch.encode()), "platform": platform}
    put("registry_manifest", "oci-index", json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": [entry("amd64"), entry("arm64", "v8"),
                      {"mediaType": "application/vnd.oci.image.manifest.v1+json", "size": 9,
                       "digest": sha(b"att"), "platform": {"architecture": "unknown",
                                                           "os": "unknown"},
                       "annotations": {"vnd.docker.reference.type": "attestation-manifest"}}]}))
    put("registry_manifest", "docker-list", json.dumps({
        "schemaVersion": 2,
        "mediaType": "application/vnd.docker.distribution.manifest.list.v2+json",
        "manifests": [dict(entry("amd64"),
                           mediaType="application/vnd.docker.distribution.manifest.v2+json")]}))
    put("registry_manifest", "bad-descriptor", json.dumps({
        "schemaVersion": 2, "config": {"size": -1, "digest": "sha256:ABC"},
        "layers": [{"size": 1.5, "digest": sha(b"x")}]}))


def ci_message():
    put("ci_message", "status-success", json.dumps({
        "task_id": "0f5c3a8e-7d1b-4c2a-9e6f-123456789abc", "status": 3, "message": "",
        "data": {"manifest_sha256": hashlib.sha256(b"m").hexdigest(),
                 "details": [{"arch": "amd64", "sha256": hashlib.sha256(b"a").hexdigest(),
                              "files": "1,2,3,4,5"},
                             {"arch": "arm64", "sha256": hashlib.sha256(b"b").hexdigest(),
                              "files": " 2, 4 ,+5"}]},
        "test_result": "passed", "sign_success": "true"}))
    put("ci_message", "status-running", '{"task_id":"t-1","status":2,"data":null,"extra":[1]}')
    put("ci_message", "status-bad-files", json.dumps({
        "task_id": "t-2", "status": 4, "message": "构建失败",
        "data": {"details": [None, {"arch": "arm64", "sha256": "", "files": "1,,x"}]}}))
    put("ci_message", "data", json.dumps({
        "task_id": "0f5c3a8e-7d1b-4c2a-9e6f-123456789abc", "arch": "amd64",
        "data_b64": base64.b64encode(b"build log line\n" * 4).decode(), "data_type": 2,
        "sha256": hashlib.sha256(b"a").hexdigest()}))
    put("ci_message", "wrong-type", '{"task_id":"t-3","status":"3","data_type":2147483648}')


if __name__ == "__main__":
    template_file()
    repomd()
    primary_db()
    remoting_frame()
    stored_messages()
    multipart()
    json_binding()
    session_token()
    registry_manifest()
    ci_message()
