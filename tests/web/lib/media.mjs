// Fixtures for the recording pages: the fake provider from tools/, real
// transport-stream files made by ffmpeg, and state records for devices,
// pairing requests and recordings.

import { execFile } from "node:child_process";
import { copyFile, mkdir, stat } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { startFake } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../../..");
export const FAKE_PROVIDER = process.env.KVL_FAKE_PROVIDER || join(repo, "build/test/tools/fake-provider/fake-provider");

const run = promisify(execFile);

// The fake provider with a configuration; answers { base, control(patch), stop() }.
export function startFakeProvider(dir, config) {
  return startFake(FAKE_PROVIDER, "FAKE_PROVIDER_READY", "fake provider", config, dir);
}

// A transport stream of `seconds` seconds made by ffmpeg: H.264 with a key
// frame every 2 s and AAC, as providers send; copies share the first encode
// of the same length and picture size.
const made = new Map();
export async function tsFile(path, seconds = 12, size = "640x360") {
  await mkdir(dirname(path), { recursive: true });
  const key = seconds + "/" + size;
  if (!made.has(key)) {
    const first = path;
    made.set(
      key,
      run("ffmpeg", [
        "-nostdin", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", `testsrc2=size=${size}:rate=25`,
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-t", String(seconds),
        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
        "-c:a", "aac", "-b:a", "96k",
        "-f", "mpegts", first,
      ]).then(() => first)
    );
  }
  const source = await made.get(key);
  if (source !== path) await copyFile(source, path);
  return (await stat(path)).size;
}

// A linked profile as stored in data.json.
export function device({ id, name, profile, avatar = "", platform = "iOS", provider, lastSeen = "0001-01-01T00:00:00Z", token }) {
  return {
    id, name, platform, profile, avatar, token: token || id.padEnd(64, "0"), paired: "2026-11-01T10:00:00Z",
    lastSeen, lastIp: "192.168.1.20", provider: provider || { server: "", username: "", password: "", maxConnections: 0 },
  };
}

let recNo = 0;
// A recording as stored in data.json; times as Date or text.
export function recording(fields) {
  recNo++;
  const iso = (t) => (t instanceof Date ? t.toISOString() : t);
  const r = {
    id: "ab" + recNo.toString(16).padStart(14, "0"),
    title: "Aufnahme " + recNo, channelId: "101", channelName: "Das Erste HD", kind: "other", status: "done",
    created: "2026-11-01T10:00:00Z", ...fields,
  };
  r.start = iso(fields.start || "2026-12-01T19:15:00Z");
  r.end = iso(fields.end || "2026-12-01T20:00:00Z");
  return r;
}
