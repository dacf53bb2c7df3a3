#!/usr/bin/env python3
"""Smoke test of the stand-in sync server: a few routes, the feed, strict mode, strings mode and a
fault, over real HTTP on a free loopback port. Every request has a time limit."""
import json
import os
import sys
import threading
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stand_in  # noqa: E402

TIMEOUT = 10


class StandInSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = stand_in.Server(0)
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}"
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.call("POST", "/control/reset", {})

    def call(self, method, path, body=None, uuid="device-a"):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("X-Device-UUID", uuid)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT) as reply:
                return reply.status, json.loads(reply.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def rest(self, method, route, body=None, uuid="device-a"):
        return self.call(method, stand_in.REST_BASE + route, body, uuid)

    def test_routes_and_feed(self):
        status, batch = self.rest("POST", "/sync/media/batch", {"items": [
            {"relative_path": "a/1.jpg", "file_name": "1.jpg", "file_size": 5, "media_type": "photo"},
            {"file_name": "no-path.jpg"}]})
        self.assertEqual(status, 200)
        self.assertIsInstance(batch["ids"][0], int)
        self.assertIsNone(batch["ids"][1])
        _, tag = self.rest("POST", "/sync/tag", {"name": "red"}, uuid="device-b")
        self.assertEqual(self.rest("POST", "/sync/media-tag", {"media_id": batch["ids"][0], "tag_id": tag["id"]})[0], 200)
        self.assertEqual(self.rest("DELETE", f"/sync/media/{batch['ids'][0]}")[0], 200)

        _, state = self.rest("GET", "/sync/full-state?page=1")
        media = state["media"][0]
        self.assertEqual(set(media), set(stand_in.MEDIA_KEYS))
        self.assertIs(media["is_deleted"], True)
        self.assertEqual(state["latest_change_id"], 4)

        _, feed = self.rest("GET", "/sync/changes?since_id=1&limit=2")
        self.assertEqual([c["id"] for c in feed["changes"]], [2, 3])
        self.assertTrue(feed["has_more"])
        devices = {c["device_id"] for c in feed["changes"]}
        self.assertEqual(len(devices), 2)  # the tag came from the second device

        # A deleted record stays addressable: an update restores it.
        self.assertEqual(self.rest("POST", "/sync/media", {"id": batch["ids"][0], "is_deleted": False})[0], 200)
        _, counts = self.rest("GET", "/sync/count")
        self.assertEqual(counts, {"total_media": 1, "total_tags": 1, "total_albums": 0, "latest_change_id": 5})

    def test_strict_strings_and_faults(self):
        self.call("POST", "/control/config", {"strict": True, "strings": True})
        self.assertEqual(self.rest("GET", "/sync/count"), (403, "Unknown device"))
        self.call("POST", "/control/devices", {"uuid": "device-a"})
        _, counts = self.rest("GET", "/sync/count")
        self.assertEqual(counts["total_media"], "0")

        self.call("POST", "/control/faults", {"route": "GET /sync/count", "status": 503, "body": "busy", "count": 1})
        self.assertEqual(self.rest("GET", "/sync/count"), (503, "busy"))
        self.assertEqual(self.rest("GET", "/sync/count")[0], 200)
        _, log = self.call("GET", "/control/log")
        self.assertEqual([entry["route"] for entry in log], ["/sync/count"] * 4)
        self.assertEqual(log[0]["uuid"], "device-a")


if __name__ == "__main__":
    unittest.main()
