#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Small, hand-made inputs in the shapes the tests use: transport streams from the
test stream writer (server/playback/ts_test_writer.h, compiled here with c++),
states as data.json and backup, .kvlbackup archives, request heads, ranges,
paths, photos and router answers. Run again after changing it; files that
libFuzzer found later (crashes that were fixed) stay beside these.
"""
import io, json, os, pathlib, subprocess, tempfile, zipfile

root = pathlib.Path(__file__).resolve().parent
corpus = root / "corpus"


def put(target, name, data):
    d = corpus / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data.encode() if isinstance(data, str) else data)


# ---- transport streams -------------------------------------------------------
TS_MAKER = r'''
#include <cstdio>
#include <string>
#include "playback/ts_test_writer.h"
using namespace kvl::tstest;
static void out(const char* dir, const char* name, const std::string& d) {
    std::string p = std::string(dir) + "/" + name;
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
}
int main(int, char** argv) {
    StreamOptions o; o.seconds = 14; o.fps = 1; o.keyEvery = 2; o.framePackets = 1;
    out(argv[1], "keys", makeStream(o).data);
    o.keyEvery = 0; out(argv[1], "no-keys", makeStream(o).data);
    o.keyEvery = 2; o.keysFrom = 5; out(argv[1], "keys-late", makeStream(o).data);
    o.keysFrom = 0; o.startPts = (int64_t{1} << 33) - 3 * 90000; out(argv[1], "pts-wrap", makeStream(o).data);
    o.startPts = 90000; o.jumpAt = 6; o.jumpBy = 700; out(argv[1], "pts-jump", makeStream(o).data);
    o.jumpAt = -1; o.tables = false; out(argv[1], "no-tables", makeStream(o).data);
    TsWriter w; std::mt19937_64 rng(7);
    w.garbage(100, rng); w.pat(); w.pmt(); w.video(90000, true, 1); w.garbage(37, rng); w.audio(90000);
    w.video(90000 * 7, true, 1); w.pesWithoutPts(); w.video(90000 * 13, true, 2);
    out(argv[1], "garbage", w.data);
    TsWriter a; a.pat(); a.pmt(); a.audio(90000); a.audio(180000);
    out(argv[1], "audio-only", a.data);
}
'''


def ts_seeds():
    d = corpus / "ts_index"
    d.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "make.cpp"
        src.write_text(TS_MAKER)
        exe = pathlib.Path(tmp) / "make"
        subprocess.run(["c++", "-std=c++2b", "-I", str(root.parent / "server"), str(src), "-o", str(exe)], check=True)
        subprocess.run([str(exe), tmp], check=True)
        for f in sorted(pathlib.Path(tmp).iterdir()):
            if f.name in ("make.cpp", "make"):
                continue
            # The last byte picks where the cache first saw the file.
            for cut in (b"\x80", b"\xff"):
                (d / f"{f.name}-{cut[0]:02x}").write_bytes(f.read_bytes() + cut)


# ---- states ----------------------------------------------------------------------
def state(setup_done=True):
    return {
        "settings": {"setupDone": setup_done, "language": "de", "serverName": "Wohnzimmer",
                     "recordDir": "/srv/Aufnahmen",
                     "provider": {"server": "http://127.0.0.1:8791", "username": "demo", "password": "demo",
                                  "maxConnections": 2},
                     "maxParallel": 2, "padBefore": 120, "padAfter": 600, "padSet": True, "tmdbKey": "",
                     "remoteOn": True, "remotePort": 8443, "remoteUrl": "https://zuhause.example.org:8443"},
        "users": [{"id": "u1", "name": "Jörg", "hash": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                   "salt": "c2FsdA==", "admin": True, "mustChange": False, "createdBy": "",
                   "created": "2026-11-13T20:15:00.123456789+01:00", "lastSeen": "0001-01-01T00:00:00Z",
                   "photo": 2, "remote": True, "legalAccepted": "2026-11", "user_id": "a1"},
                  {"id": "u2", "name": "STRASSE", "hash": "", "salt": "", "admin": False, "mustChange": True,
                   "createdBy": "u1", "created": "2026-11-13T19:15:00Z", "lastSeen": "2026-11-14T08:00:00Z"}],
        "sessions": [{"token": "s3ss10n", "userId": "u1", "expires": "2100-01-01T00:00:00Z"}],
        "consents": None,
        "devices": [{"id": "d1", "name": "Telefon", "platform": "iOS", "profile": "Ich", "profileId": "p1",
                     "devices": ["x"], "seen": {"x": {"platform": "iOS", "at": "2026-11-14T08:00:00Z", "playing": ""}},
                     "avatar": "fuchs", "liveCats": [{"id": "1", "name": "News"}], "liveFavs": ["7"],
                     "unlinked": False, "token": "d3v1c3", "paired": "2026-11-13T20:16:00+01:00",
                     "lastSeen": "2026-11-14T08:00:00Z", "lastIp": "192.168.1.20",
                     "provider": {"server": "http://127.0.0.1:8791", "username": "demo", "password": "demo",
                                  "maxConnections": 1}}],
        "pairRequests": [{"id": "r1", "code": "ABC123", "name": "Tablet", "platform": "Android", "profile": "Kind",
                          "profileId": "p2", "avatar": "eule", "ip": "192.168.1.30",
                          "created": "2026-11-14T08:00:00Z", "status": "waiting", "deviceId": ""}],
        "recordings": [{"id": "rec1", "title": "Nachrichten <live> & mehr", "description": "\u00e4\u00f6\u00fc\u2028",
                        "channelId": "7", "channelName": "Nachrichten24", "start": "2026-11-14T20:00:00+01:00",
                        "end": "2026-11-14T20:15:00+01:00", "kind": "series", "series": "Tagesschau", "season": 1,
                        "episode": 2, "seriesRule": True, "profile": "Ich", "requester": "Jörg", "deviceId": "d1",
                        "cover": "", "channelLogo": "", "status": "done", "file": "/srv/Aufnahmen/a.ts",
                        "size": 123456789, "error": "", "created": "2026-11-14T19:00:00Z", "catchup": False,
                        "serverStart": "2026-11-14T19:58:00Z", "resume": 0, "show": "Tagesschau", "extra": "",
                        "replaces": "", "replacedBy": "", "profileAvatar": "fuchs"},
                       {"id": "rec2", "title": "Film", "status": "scheduled", "kind": "movie",
                        "start": "2026-11-15T20:15:00Z", "end": "2026-11-15T22:00:00Z"}],
        "progress": {"u:u1": {"rec1": {"pos": 12.5, "dur": 900, "at": "2026-11-14T21:00:00Z", "done": False}},
                     "p:d1": {"rec1": {"pos": 900, "dur": 900, "at": "2026-11-14T21:00:00Z", "done": True}}},
    }


def state_seeds():
    full = state()
    put("state_json", "full", json.dumps(full, indent=2, ensure_ascii=False))
    put("state_json", "empty", "{}")
    put("state_json", "settings-only", '{"settings":{"maxParallel":4,"padBefore":0,"padAfter":45}}')
    put("state_json", "user-ids", '{"users":[{"id":"a","name":"x"},{"id":"b","user_id":"keep"}]}')
    put("state_json", "mismatch", '{"settings":{"maxParallel":"zwei"},"users":{}}')
    put("state_json", "escapes", '{"settings":{"serverName":"\\u003cb\\u003e \\ud83d\\ude00 \\u00e4 \\ud800"}}')
    put("backup_state", "full", json.dumps(full, indent=1, ensure_ascii=False))
    put("backup_state", "not-done", json.dumps(state(False), indent=1))
    put("backup_state", "no-admin", '{"settings":{"setupDone":true},"users":[{"id":"u","name":"Stra\u00dfe"}]}')
    put("backup_state", "fold", '{"settings":{"setupDone":true},"users":[{"id":"u","name":" Stra\u00dfe ","admin":true,'
        '"hash":"00","salt":"AA=="},{"id":"v","name":"STRASSE \u03c2\u017f\u1e9e"}]}')


# ---- backup archives ---------------------------------------------------------------
def zip_of(entries, method=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = method
            z.writestr(info, data)
    return b.getvalue()


def zip_seeds():
    small = json.dumps({"settings": {"setupDone": True, "serverName": "Neu"},
                        "users": [{"id": "u-j", "name": "Jörg", "admin": True, "user_id": "uid-joerg"}]}, indent=1)
    photo = b"\xff\xd8\xff\xe0" + b"\x00" * 60
    put("backup_zip", "good", zip_of([("data.json", small), ("tls-cert.pem", "-----BEGIN CERTIFICATE-----\n"),
                                      ("tls-key.pem", "-----BEGIN PRIVATE KEY-----\n"),
                                      ("profilbilder/u-j.jpg", photo)]))
    put("backup_zip", "stored", zip_of([("data.json", small), ("profilbilder/u-j.jpg", photo)], zipfile.ZIP_STORED))
    put("backup_zip", "foreign-names", zip_of([("data.json", small), ("../data.json", "{}"), ("profilbilder/a/b.jpg", "x"),
                                               ("liesmich.txt", "hallo"), ("data.json", small)]))
    put("backup_zip", "no-state", zip_of([("tls-cert.pem", "x")]))
    put("backup_zip", "bad-state", zip_of([("data.json", "{kaputt")]))
    put("backup_zip", "not-zip", "PK kein zip")


# ---- HTTP ------------------------------------------------------------------------
def http_seeds():
    # First byte: the peer (low three bits) and TLS (bit 3).
    heads = {
        "get-me": (0, "GET /api/me HTTP/1.1\r\nHost: localhost\r\nCookie: kvl_session=s3ss10n\r\n\r\n"),
        "device": (1, "GET /api/me?token=d3v1c3 HTTP/1.1\r\nHost: 192.168.1.5:8790\r\n\r\n"),
        "bearer-remote": (2 | 8, "GET /api/me HTTP/1.1\r\nHost: zuhause.example.org:8443\r\n"
                                 "Authorization: Bearer d3v1c3\r\n\r\n"),
        "login": (0, "POST /api/login HTTP/1.1\r\nHost: kavolin.local\r\nContent-Type: application/json\r\n"
                     "Origin: http://kavolin.local\r\nContent-Length: 38\r\n\r\n"
                     '{"username":"Admin","password":"x1234"}'),
        "chunked": (3, "POST /api/me/password HTTP/1.1\r\nHost: [::1]:8790\r\nCookie: a=b; kvl_session=\"s3ss10n\"\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"old\r\n9\r\n\":\"x\"}    \r\n0\r\n\r\n"),
        "unclean": (0, "GET /api/../api/./echo//x%2Fy?q=1&q=%zz HTTP/1.1\r\nHost: localhost\r\n\r\n"),
        "cors": (4, "OPTIONS /api/echo/1 HTTP/1.1\r\nHost: localhost\r\nOrigin: https://kavolin.app\r\n"
                    "Access-Control-Request-Private-Network: true\r\n\r\n"),
        "forwarded": (5, "GET /api/users/u1/photo HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n"
                         "X-Forwarded-Proto: https\r\nCookie: kvl_session=s3ss10n\r\nRange: bytes=0-10\r\n\r\n"),
        "absolute": (6, "GET http://localhost/api/echo/%C3%A4?token=x HTTP/1.0\r\nHost: evil.example\r\n\r\n"),
        "foreign": (7, "POST /api/login HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 2\r\n\r\n{}"),
    }
    for name, (pick, text) in heads.items():
        put("http_head", name, bytes([pick]) + text.encode())


def range_seeds():
    # FuzzedDataProvider reads its strings from the front and its numbers and
    # choices from the back; a seed needs only to be a start the fuzzer can move
    # from, so these are content, then header-like text.
    for name, text in {
        "single": "0123456789abcdefghij" + "\\" + "xbytes=2-5",
        "multi": "Inhalt " * 30 + "\\" + "xbytes=0-0,-1,5-9,7-20",
        "suffix": "<html>" + "\\" + "xbytes=-3",
        "dates": "datei" + "\\" + "xSun, 06 Nov 1994 08:49:37 GMT\\xW/\"v1\"\\x*\\xSunday, 06-Nov-94 08:49:37 GMT\\x",
        "asctime": "x" * 64 + "\\" + "xSun Nov  6 08:49:37 1994\\xbytes=10-,",
    }.items():
        put("range", name, text)


def url_seeds():
    for name, text in {
        "path": "/api/recordings/abc/hls/3.ts?token=a%20b&x=%zz&y=1;2",
        "dots": "/a/./b/../../../c//d/.",
        "escapes": "/%2e%2e/%2F%00%C3%A4+%",
        "absolute": "https://host:8443?x=1",
        "star": "*",
        "backslash": "/\\evil.example/..",
    }.items():
        put("url_path", name, text)


def sniff_seeds():
    put("sniff", "jpeg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + b"\x00" * 40)
    put("sniff", "png", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + b"\x00" * 40)
    put("sniff", "html", "  <!DOCTYPE HTML><p>hallo")
    put("sniff", "xml", "\n<?xml version=\"1.0\"?><a/>")
    put("sniff", "riff", b"RIFF\x00\x00\x00\x00WEBPVP8 " + b"\x00" * 20)
    put("sniff", "mp4", b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom")
    put("sniff", "text", "nur Text, äöü")


def upnp_seeds():
    desc = ('<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0"><URLBase>http://192.168.1.1:5000/'
            '</URLBase><device><manufacturer>AVM</manufacturer><modelName>FRITZ!Box 7590</modelName>'
            '<friendlyName>FRITZ!Box</friendlyName><deviceList><device><serviceList><service>'
            '<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>'
            '<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></deviceList></device></root>')
    put("upnp", "description", b"\x01" + desc.encode())
    put("upnp", "description-v6", b"\x82" + desc.replace("<URLBase>http://192.168.1.1:5000/</URLBase>", "")
        .replace("WANIPConnection", "WANPPPConnection").replace("/ctl/IPConn", "../ppp?x=1").encode())
    bomb = '<?xml version="1.0"?>\n<!DOCTYPE root [\n<!ENTITY lol0 "lol">\n<!ENTITY lol1 "&lol0;&lol0;">\n]>\n'
    put("upnp", "entities", b"\x02" + (bomb + desc.replace("/ctl/IPConn", "/ctl/&lol1;")).encode())
    put("upnp", "ssdp", b"\x00" + b"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:"
        b"InternetGatewayDevice:1\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\nSERVER: x\r\n\r\n")
    put("upnp", "soap-error", b"\x03" + b'<?xml version="1.0"?><s:Envelope><s:Body><s:Fault><detail><UPnPError>'
        b"<errorCode>718</errorCode><errorDescription>ConflictInMappingEntry</errorDescription></UPnPError>"
        b"</detail></s:Fault></s:Body></s:Envelope>")
    put("upnp", "soap-ip", b"\x07" + b"<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress> "
        b"203.0.113.7 </NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>")


def update_seeds():
    put("update_feed", "latest", json.dumps({"latest": {
        "version": "0.10.2", "url": "https://example.org/Kavolin-0.10.2.zip",
        "sha256": "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
        "signature": "c2lnbmF0dXJlIG9mIDY0IGJ5dGVzIGZvciB0aGUgZGlnZXN0IG9mIHRoZSBhcmNoaXZlIGFuZCBwYWRkaW5nLi4=",
        "notes": "test", "date": "2026-12-01"}}))
    put("update_feed", "none", '{"latest":null}')
    put("update_feed", "twice", '{"LATEST":{"version":"1"},"latest":{"version":"0.9.a","sha256":"zz"}}')
    put("update_feed", "not-object", '["latest"]')


ts_seeds()
state_seeds()
zip_seeds()
http_seeds()
range_seeds()
url_seeds()
sniff_seeds()
upnp_seeds()
update_seeds()
