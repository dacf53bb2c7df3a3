#!/usr/bin/env python3
"""A stand-in for the sync server, for tests: every REST route of the sync protocol under
/wp-json/velvio/v1, kept in an in-memory SQLite catalogue behind one lock, bound to 127.0.0.1 only.

Guarantees the client relies on: full-state pages numbered from 1, a change feed with strictly
increasing ids naming the device (taken from X-Device-UUID) that made each change, deleted records
kept addressable by id, and every record key present in every reply.

A control API outside the REST base steers it (all JSON, all POST unless noted):
  /control/reset                 empty every table and forget the settings below
  /control/devices {uuid}        register a device; answers {"id": n}
  /control/config  {strict, page_size, strings}
                                 strict: unknown uuids get 403; strings: numbers and flags of the
                                 records are sent as texts (and edits and changed fields as JSON text)
  /control/faults  {route, status, body, count, after, delay, partial, stall, location, match, applied, hold}
                                 the next `count` requests on route ("GET /sync/count", or "*") wait
                                 `delay` seconds, then answer `status` with `body` (with `applied`, after
                                 carrying the request out: a reply lost on its way back); with `after` that
                                 many requests on the route are first served as usual; with `partial` the
                                 reply announces the whole body, sends `partial` and stalls `stall` s;
                                 `location` adds that Location header (a redirect); with `match`
                                 only requests whose body text holds that text are caught; with `hold`
                                 the request waits, before it is carried out, until /control/release
                                 (or 60 s), and is then served as usual
  /control/held                  {"held": n}: how many requests wait now
  /control/release               lets every held request go on
  /control/clear_faults          forget every fault not yet served
  /control/feed    {entries: [...]}  appends change-feed entries as given
  GET /control/log               every REST request: method, path prefix, route, query, uuid,
                                 content type, body
  GET /control/state             every table

Run: python3 stand_in.py [--port-file FILE] [--cert PEM --key PEM]; prints "PORT n" once listening
(https with --cert and --key).
Standard library only.
"""
import argparse
import json
import sqlite3
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

REST_BASE = "/wp-json/velvio/v1"

MEDIA_KEYS = [
    "id", "owner_device_id", "relative_path", "file_name", "file_size", "file_hash", "media_type",
    "width", "height", "iso", "date_taken", "date_modified", "date_imported", "camera_make",
    "camera_model", "lens_model", "shutter_speed", "deleted_at", "focal_length", "aperture",
    "gps_latitude", "gps_longitude", "is_favorite", "is_deleted", "edits_json", "created_at",
    "updated_at",
]
MEDIA_FIELDS = [k for k in MEDIA_KEYS if k not in ("id", "created_at", "updated_at", "deleted_at")]
FLAG_KEYS = {"is_favorite", "is_deleted", "has_more"}

SCHEMA = """
CREATE TABLE devices (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT UNIQUE NOT NULL);
CREATE TABLE media (id INTEGER PRIMARY KEY AUTOINCREMENT, owner_device_id INTEGER,
  relative_path TEXT NOT NULL, file_name TEXT NOT NULL, file_size INTEGER NOT NULL DEFAULT 0,
  file_hash TEXT, media_type TEXT NOT NULL, width INTEGER, height INTEGER, iso INTEGER,
  date_taken TEXT, date_modified TEXT, date_imported TEXT, camera_make TEXT, camera_model TEXT,
  lens_model TEXT, shutter_speed TEXT, deleted_at TEXT, focal_length REAL, aperture REAL,
  gps_latitude REAL, gps_longitude REAL, is_favorite INTEGER NOT NULL DEFAULT 0,
  is_deleted INTEGER NOT NULL DEFAULT 0, edits_json TEXT, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE INDEX media_relative_path ON media (relative_path);
CREATE TABLE tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, color TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE albums (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, description TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE media_tags (media_id INTEGER NOT NULL, tag_id INTEGER NOT NULL,
  PRIMARY KEY (media_id, tag_id));
CREATE TABLE album_media (album_id INTEGER NOT NULL, media_id INTEGER NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (album_id, media_id));
CREATE TABLE changes (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER,
  entity_type TEXT NOT NULL, entity_id INTEGER NOT NULL, action TEXT NOT NULL,
  changed_fields TEXT, created_at TEXT NOT NULL);
CREATE TABLE device_roots (device_id INTEGER, root_type TEXT NOT NULL, local_path TEXT NOT NULL,
  seq INTEGER PRIMARY KEY AUTOINCREMENT);
"""


class Refusal(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


def now():
    return datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def stringify(value):
    """Numbers and flags as texts, recursively (the strings mode)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, list):
        return [stringify(v) for v in value]
    if isinstance(value, dict):
        return {k: stringify(v) for k, v in value.items()}
    return value


class Store:
    """Everything the server keeps, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.db = sqlite3.connect(":memory:", check_same_thread=False)
        self.db.row_factory = sqlite3.Row
        self.db.executescript(SCHEMA)
        self.strict = False
        self.page_size = 50
        self.strings = False
        self.faults = []
        self.log = []
        self.held = 0
        self.release = threading.Event()

    # ---- devices and the feed ----

    def device_id(self, uuid):
        row = self.db.execute("SELECT id FROM devices WHERE uuid = ?", (uuid,)).fetchone()
        if row:
            return row["id"]
        if self.strict:
            raise Refusal(403, "Unknown device")
        return self.register(uuid)

    def register(self, uuid):
        self.db.execute("INSERT OR IGNORE INTO devices (uuid) VALUES (?)", (uuid,))
        return self.db.execute("SELECT id FROM devices WHERE uuid = ?", (uuid,)).fetchone()["id"]

    def record_change(self, device_id, entity_type, entity_id, action, fields):
        self.db.execute(
            "INSERT INTO changes (device_id, entity_type, entity_id, action, changed_fields, created_at)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            (device_id, entity_type, entity_id, action, None if fields is None else json.dumps(fields), now()))

    # ---- records ----

    def media_record(self, row):
        out = {k: row[k] for k in MEDIA_KEYS}
        out["is_favorite"] = bool(out["is_favorite"])
        out["is_deleted"] = bool(out["is_deleted"])
        out["edits_json"] = self.json_field(out["edits_json"])
        return out

    def json_field(self, text):
        if text is None:
            return None
        return text if self.strings else json.loads(text)

    def tag_record(self, row, extra):
        return {"id": row["id"], "name": row["name"], extra: row[extra], "is_deleted": bool(row["is_deleted"]),
                "created_at": row["created_at"], "updated_at": row["updated_at"]}

    def latest_change_id(self):
        return self.db.execute("SELECT COALESCE(MAX(id), 0) FROM changes").fetchone()[0]

    def shared_root(self):
        row = self.db.execute(
            "SELECT local_path FROM device_roots WHERE root_type = 'shared' ORDER BY seq DESC LIMIT 1").fetchone()
        return row["local_path"] if row else None

    def records(self, value):
        return stringify(value) if self.strings else value

    def exists(self, table, entity_id):
        return self.db.execute(f"SELECT 1 FROM {table} WHERE id = ?", (entity_id,)).fetchone() is not None


def integer(body, key):
    value = body.get(key) if isinstance(body, dict) else None
    if isinstance(value, bool) or not isinstance(value, int):
        raise Refusal(400, f"Missing or invalid {key}")
    return value


def text(body, key, required=True):
    value = body.get(key) if isinstance(body, dict) else None
    if value is None and not required:
        return None
    if not isinstance(value, str) or (required and value == ""):
        raise Refusal(400, f"Missing or invalid {key}")
    return value


def route_id(parts, index):
    try:
        return int(parts[index])
    except (IndexError, ValueError):
        raise Refusal(404, "No route")


# ---- the REST routes: (store, device id, route parts, query, body) -> reply value ----

def full_state(s, device, parts, query, body):
    try:
        page = max(1, int(query.get("page", ["1"])[0]))
    except ValueError:
        raise Refusal(400, "Invalid page")
    total = s.db.execute("SELECT COUNT(*) FROM media").fetchone()[0]
    rows = s.db.execute("SELECT * FROM media ORDER BY id LIMIT ? OFFSET ?",
                        (s.page_size, (page - 1) * s.page_size)).fetchall()
    return s.records({
        "media": [s.media_record(r) for r in rows],
        "total_media": total,
        "page": page,
        "per_page": s.page_size,
        "has_more": page * s.page_size < total,
        "tags": [s.tag_record(r, "color") for r in s.db.execute("SELECT * FROM tags ORDER BY id")],
        "albums": [s.tag_record(r, "description") for r in s.db.execute("SELECT * FROM albums ORDER BY id")],
        "media_tags": [dict(r) for r in s.db.execute("SELECT media_id, tag_id FROM media_tags")],
        "album_media": [dict(r) for r in s.db.execute("SELECT album_id, media_id, sort_order FROM album_media")],
        "latest_change_id": s.latest_change_id(),
        "shared_root": s.shared_root(),
    })


def counts(s, device, parts, query, body):
    one = lambda sql: s.db.execute(sql).fetchone()[0]
    return s.records({"total_media": one("SELECT COUNT(*) FROM media"), "total_tags": one("SELECT COUNT(*) FROM tags"),
                      "total_albums": one("SELECT COUNT(*) FROM albums"), "latest_change_id": s.latest_change_id()})


def changes(s, device, parts, query, body):
    try:
        since = int(query.get("since_id", ["0"])[0])
        limit = max(1, min(1000, int(query.get("limit", ["100"])[0])))
    except ValueError:
        raise Refusal(400, "Invalid since_id or limit")
    rows = s.db.execute("SELECT * FROM changes WHERE id > ? ORDER BY id LIMIT ?", (since, limit + 1)).fetchall()
    entries = [{"id": r["id"], "device_id": r["device_id"], "entity_type": r["entity_type"],
                "entity_id": r["entity_id"], "action": r["action"],
                "changed_fields": s.json_field(r["changed_fields"]), "created_at": r["created_at"]}
               for r in rows[:limit]]
    return s.records({"changes": entries, "has_more": len(rows) > limit})


def media_batch(s, device, parts, query, body):
    items = body.get("items") if isinstance(body, dict) else None
    if not isinstance(items, list):
        raise Refusal(400, "Missing items")
    ids = []
    for item in items:
        try:
            ids.append(store_media(s, device, item))
        except Refusal:
            ids.append(None)
    return {"ids": ids}


def store_media(s, device, item):
    relative_path = text(item, "relative_path")
    values = {k: item.get(k) for k in MEDIA_FIELDS if k in item}
    text(item, "file_name")
    text(item, "media_type")
    if "edits_json" in values:
        values["edits_json"] = None if values["edits_json"] is None else json.dumps(values["edits_json"])
    existing = s.db.execute("SELECT id FROM media WHERE relative_path = ?", (relative_path,)).fetchone()
    stamp = now()
    if existing:
        media_id = existing["id"]
        sets = ", ".join(f"{k} = ?" for k in values)
        s.db.execute(f"UPDATE media SET {sets}, updated_at = ? WHERE id = ?", (*values.values(), stamp, media_id))
        action = "update"
    else:
        values.setdefault("owner_device_id", device)
        keys = list(values) + ["created_at", "updated_at"]
        s.db.execute(f"INSERT INTO media ({', '.join(keys)}) VALUES ({', '.join('?' for _ in keys)})",
                     (*values.values(), stamp, stamp))
        media_id = s.db.execute("SELECT last_insert_rowid()").fetchone()[0]
        action = "create"
    s.record_change(device, "media", media_id, action, {k: v for k, v in item.items()})
    return media_id


def update_media(s, device, parts, query, body):
    media_id = integer(body, "id")
    if not s.exists("media", media_id):
        raise Refusal(404, "Media not found")
    fields = {k: v for k, v in body.items() if k in MEDIA_FIELDS}
    change_media(s, device, media_id, fields)
    return {"success": True}


def change_media(s, device, media_id, fields):
    values = dict(fields)
    if "edits_json" in values and values["edits_json"] is not None:
        edits = values["edits_json"]
        values["edits_json"] = edits if isinstance(edits, str) else json.dumps(edits)
    if "is_deleted" in values:
        values["deleted_at"] = now() if values["is_deleted"] else None
    for key in ("is_favorite", "is_deleted"):
        if key in values:
            values[key] = 1 if values[key] in (True, 1, "1", "true") else 0
    if values:
        sets = ", ".join(f"{k} = ?" for k in values)
        s.db.execute(f"UPDATE media SET {sets}, updated_at = ? WHERE id = ?", (*values.values(), now(), media_id))
    s.record_change(device, "media", media_id, "update", fields)


def media_item(s, device, parts, query, body, method):
    media_id = route_id(parts, 2)
    if not s.exists("media", media_id):
        raise Refusal(404, "Media not found")
    tail = parts[3] if len(parts) > 3 else None
    if method == "DELETE" and tail is None:
        s.db.execute("UPDATE media SET is_deleted = 1, deleted_at = ?, updated_at = ? WHERE id = ?",
                     (now(), now(), media_id))
        s.record_change(device, "media", media_id, "delete", None)
    elif method == "POST" and tail == "favorite":
        value = body.get("is_favorite") if isinstance(body, dict) else None
        if not isinstance(value, bool):
            raise Refusal(400, "Missing or invalid is_favorite")
        change_media(s, device, media_id, {"is_favorite": value})
    elif method == "POST" and tail == "edits":
        if not isinstance(body, dict) or "edits_json" not in body:
            raise Refusal(400, "Missing edits_json")
        change_media(s, device, media_id, {"edits_json": body["edits_json"]})
    else:
        raise Refusal(404, "No route")
    return {"success": True}


def create_named(table, entity_type, extra):
    def create(s, device, parts, query, body):
        name = text(body, "name")
        value = text(body, extra, required=False)
        stamp = now()
        s.db.execute(f"INSERT INTO {table} (name, {extra}, created_at, updated_at) VALUES (?, ?, ?, ?)",
                     (name, value, stamp, stamp))
        new_id = s.db.execute("SELECT last_insert_rowid()").fetchone()[0]
        fields = {"name": name}
        if extra in body:
            fields[extra] = value
        s.record_change(device, entity_type, new_id, "create", fields)
        return {"id": new_id}
    return create


def named_item(table, entity_type, extra, link_table, link_key):
    def handle(s, device, parts, query, body, method):
        entity_id = route_id(parts, 2)
        if not s.exists(table, entity_id):
            raise Refusal(404, "Not found")
        if method == "PUT":
            # A null field was not given (a tag's update sends both of its fields, the one not
            # changed as null), except an album's description, which may be cleared.
            fields = {k: body[k] for k in ("name", extra) if isinstance(body, dict) and k in body
                      and (body[k] is not None or k == "description")}
            for key, value in fields.items():
                s.db.execute(f"UPDATE {table} SET {key} = ?, updated_at = ? WHERE id = ?", (value, now(), entity_id))
            s.record_change(device, entity_type, entity_id, "update", fields)
        elif method == "DELETE":
            s.db.execute(f"UPDATE {table} SET is_deleted = 1, updated_at = ? WHERE id = ?", (now(), entity_id))
            s.db.execute(f"DELETE FROM {link_table} WHERE {link_key} = ?", (entity_id,))
            s.record_change(device, entity_type, entity_id, "delete", None)
        else:
            raise Refusal(404, "No route")
        return {"success": True}
    return handle


def link(table, entity_type, owner_key, owner_table, member_key, member_table):
    def handle(s, device, parts, query, body, method):
        owner = integer(body, owner_key)
        member = integer(body, member_key)
        if not s.exists(owner_table, owner) or not s.exists(member_table, member):
            raise Refusal(404, "Not found")
        if method == "POST":
            extra = ""
            params = (owner, member)
            if table == "album_media":
                extra = ", sort_order"
                order = s.db.execute("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM album_media WHERE album_id = ?",
                                     (owner,)).fetchone()[0]
                params = (owner, member, order)
            s.db.execute(f"INSERT OR IGNORE INTO {table} ({owner_key}, {member_key}{extra}) VALUES "
                         f"({', '.join('?' for _ in params)})", params)
            action = "create"
        elif method == "DELETE":
            s.db.execute(f"DELETE FROM {table} WHERE {owner_key} = ? AND {member_key} = ?", (owner, member))
            action = "delete"
        else:
            raise Refusal(404, "No route")
        s.record_change(device, entity_type, owner, action, {member_key: member})
        return {"success": True}
    return handle


def device_roots(s, device, parts, query, body):
    roots = body.get("roots") if isinstance(body, dict) else None
    if not isinstance(roots, list):
        raise Refusal(400, "Missing roots")
    for root in roots:
        s.db.execute("INSERT INTO device_roots (device_id, root_type, local_path) VALUES (?, ?, ?)",
                     (device, text(root, "root_type"), text(root, "local_path")))
    return {"success": True}


ROUTES = {
    ("GET", "full-state"): full_state,
    ("GET", "count"): counts,
    ("GET", "changes"): changes,
    ("POST", "device-roots"): device_roots,
    ("POST", "tag"): create_named("tags", "tag", "color"),
    ("POST", "album"): create_named("albums", "album", "description"),
}
ITEM_ROUTES = {
    "media": media_item,
    "tag": named_item("tags", "tag", "color", "media_tags", "tag_id"),
    "album": named_item("albums", "album", "description", "album_media", "album_id"),
}
LINK_ROUTES = {
    "media-tag": link("media_tags", "media_tag", "media_id", "media", "tag_id", "tags"),
    "album-media": link("album_media", "album_media", "album_id", "albums", "media_id", "media"),
}


def dispatch(s, method, parts, query, body, device):
    """parts: the route after the REST base, split on "/" ("sync", "media", "5", "favorite")."""
    if not parts or parts[0] != "sync" or len(parts) < 2:
        raise Refusal(404, "No route")
    if len(parts) == 2:
        if (method, parts[1]) in ROUTES:
            return ROUTES[(method, parts[1])](s, device, parts, query, body)
        if method == "POST" and parts[1] == "media":
            return update_media(s, device, parts, query, body)
        if method in ("POST", "DELETE") and parts[1] in LINK_ROUTES:
            return LINK_ROUTES[parts[1]](s, device, parts, query, body, method)
    if len(parts) == 3 and parts[1] == "media" and parts[2] == "batch" and method == "POST":
        return media_batch(s, device, parts, query, body)
    if parts[1] in ITEM_ROUTES and len(parts) >= 3:
        return ITEM_ROUTES[parts[1]](s, device, parts, query, body, method)
    raise Refusal(404, "No route")


# ---- the control API ----

def control(s, method, name, body):
    if method == "GET" and name == "log":
        return s.log
    if method == "GET" and name == "state":
        tables = ["devices", "media", "tags", "albums", "media_tags", "album_media", "changes", "device_roots"]
        out = {t: [dict(r) for r in s.db.execute(f"SELECT * FROM {t}")] for t in tables}
        out["config"] = {"strict": s.strict, "page_size": s.page_size, "strings": s.strings}
        return out
    if method != "POST":
        raise Refusal(404, "No control route")
    body = body if isinstance(body, dict) else {}
    if name == "reset":
        s.reset()
        return {"success": True}
    if name == "devices":
        return {"id": s.register(text(body, "uuid", required=False) or "")}
    if name == "config":
        s.strict = bool(body.get("strict", s.strict))
        s.page_size = max(1, int(body.get("page_size", s.page_size)))
        s.strings = bool(body.get("strings", s.strings))
        return {"success": True}
    if name == "faults":
        fault = {"route": body.get("route", "*"), "status": int(body.get("status", 500)), "body": body.get("body", ""),
                 "count": int(body.get("count", 1)), "after": int(body.get("after", 0)),
                 "delay": float(body.get("delay", 0)),
                 "partial": body.get("partial"), "stall": min(60.0, float(body.get("stall", 0))),
                 "location": body.get("location"), "match": body.get("match"),
                 "applied": bool(body.get("applied", False)), "hold": bool(body.get("hold", False))}
        if fault["hold"]:
            s.release.clear()
        s.faults.append(fault)
        return {"success": True}
    if name == "held":
        return {"held": s.held}
    if name == "release":
        s.release.set()
        return {"success": True}
    if name == "clear_faults":
        s.faults = []
        return {"success": True}
    if name == "feed":
        for e in body.get("entries", []):
            s.db.execute(
                "INSERT INTO changes (device_id, entity_type, entity_id, action, changed_fields, created_at)"
                " VALUES (?, ?, ?, ?, ?, ?)",
                (e.get("device_id"), e.get("entity_type", "media"), e.get("entity_id", 0), e.get("action", "update"),
                 None if e.get("changed_fields") is None else json.dumps(e["changed_fields"]),
                 e.get("created_at", now())))
        return {"latest_change_id": s.latest_change_id()}
    raise Refusal(404, "No control route")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SyncStandIn/1"
    # Head and body go out in separate writes; without this each reply waits for the client's delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):  # quiet
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def reply(self, status, payload, content_type="application/json"):
        data = payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        store = self.server.store
        split = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace") if length else None
        try:
            body = json.loads(raw) if raw else None
            bad_json = False
        except ValueError:
            body, bad_json = raw, True

        if split.path.startswith("/control/"):
            with store.lock:
                try:
                    self.reply(200, control(store, method, split.path[len("/control/"):], body))
                except Refusal as r:
                    self.reply(r.status, r.text, "text/plain")
            return

        # The REST base may follow a path prefix of the server address; the log keeps the prefix.
        at = split.path.find(REST_BASE + "/")
        if at < 0:
            self.reply(404, "<html><body>Not Found</body></html>", "text/html")
            return
        route = split.path[at + len(REST_BASE):]
        uuid = self.headers.get("X-Device-UUID")
        with store.lock:
            store.log.append({"method": method, "prefix": split.path[:at], "route": route,
                              "query": parse_qs(split.query, keep_blank_values=True),
                              "raw_query": split.query, "uuid": uuid, "content_type": self.headers.get("Content-Type"),
                              "body": body})
            fault = self.take_fault(store, f"{method} {route}", raw or "")
            if fault and fault["hold"]:
                store.held += 1
        if fault and fault["hold"]:
            store.release.wait(60)
            with store.lock:
                store.held -= 1
            fault = None
        if fault and not fault["applied"]:
            self.serve_fault(fault)
            return
        with store.lock:
            try:
                if bad_json:
                    raise Refusal(400, "Invalid JSON body")
                device = store.device_id(uuid or "")
                with store.db:
                    result = dispatch(store, method, route.strip("/").split("/"), parse_qs(split.query), body, device)
                status, payload, kind = 200, result, "application/json"
            except Refusal as r:
                status, payload, kind = r.status, r.text, "text/plain"
        if fault:
            self.serve_fault(fault)
            return
        self.reply(status, payload, kind)

    @staticmethod
    def take_fault(store, key, raw_body):
        for fault in store.faults:
            if fault["match"] is not None and fault["match"] not in raw_body:
                continue
            if fault["count"] > 0 and fault["route"] in ("*", key):
                if fault["after"] > 0:
                    fault["after"] -= 1
                    return None
                fault["count"] -= 1
                return dict(fault)
        return None

    def serve_fault(self, fault):
        if fault["delay"]:
            time.sleep(min(60.0, fault["delay"]))
        if fault["partial"] is None:
            data = fault["body"].encode()
            self.send_response(fault["status"])
            self.send_header("Content-Type", "text/html" if fault["body"].startswith("<") else "text/plain")
            self.send_header("Content-Length", str(len(data)))
            if fault["location"]:
                self.send_header("Location", fault["location"])
            self.end_headers()
            self.wfile.write(data)
            return
        # Announce the whole body, send only the first part, then stall.
        whole = (fault["partial"] + fault["body"]).encode() or b"x"
        partial = fault["partial"].encode()
        self.send_response(fault["status"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(max(len(whole), len(partial) + 1)))
        self.end_headers()
        self.wfile.write(partial)
        self.wfile.flush()
        time.sleep(fault["stall"])
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port=0):
        super().__init__(("127.0.0.1", port), Handler)
        self.store = Store()


def main():
    parser = argparse.ArgumentParser(description="Stand-in sync server for tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--cert", help="serve https with this certificate (PEM) and --key")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(args.port)
    if args.cert:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"PORT {port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
