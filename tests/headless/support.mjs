// Drives the built back end (velmora-headless) through its line protocol against the local community site.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export function headlessBinary() {
    return path.join(path.resolve(repoRoot, process.env.VELMORA_BUILD_DIR ?? 'build/dev'), 'velmora-headless');
}

// A scratch folder per test, removed at the end.
export function makeScratch(t, label) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `velmora-${label}-`));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    return dir;
}

// A fake `xdg-open` placed first in PATH: it records the address it was given, one per line, and opens nothing.
export function fakeOpener(dir) {
    const bin = path.join(dir, 'bin');
    const log = path.join(dir, 'opened.txt');
    fs.mkdirSync(bin, { recursive: true });
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
    return {
        bin,
        folder: dir, // where its record changes
        opened: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    };
}

// Runs the back end in a private D-Bus session with its own unlocked gnome-keyring (the secret store stand-in), so
// the test needs no session from outside and never touches the user's keyring.
// The daemon runs in the foreground and is ended with the back end: a daemonised one can outlive a short session.
const keyringWrapper = `
mkdir -p "$0/run" && chmod 700 "$0/run" && rm -f "$0/ready" && mkfifo "$0/ready" || exit 1
printf test | XDG_DATA_HOME="$0" XDG_RUNTIME_DIR="$0/run" \\
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$0/ready" &
daemon=$!
# The daemon closes its output once the Secret Service is up.
cat "$0/ready" >/dev/null
kill -0 "$daemon" 2>/dev/null || exit 1
trap 'kill "$daemon" 2>/dev/null' EXIT
"$@"`;

// How the back end meets the Secret Service: its own unlocked keyring; a session bus with no keyring running (the bus
// may start one, which has no default collection); or no session bus at all.
const secretsCommand = {
    keyring: (binary, keyringDir) => ['dbus-run-session', ['--', 'sh', '-c', keyringWrapper, keyringDir, binary]],
    'no-keyring': (binary) => ['dbus-run-session', ['--', binary]],
    'no-bus': (binary) => [binary, []],
};

// Back ends whose process group may still run: ended when the test process ends, whatever ended it early.
const liveGroups = new Set();
process.once('exit', () => {
    for (const pid of liveGroups) killGroup(pid);
});

// SIGKILL to every process of the group led by `pid`; nothing when the group is gone.
function killGroup(pid) {
    try {
        process.kill(-pid, 'SIGKILL');
    } catch {}
}

export class Backend {
    constructor({ binary, env, keyringDir, secrets = 'keyring' }) {
        const [program, args] = secretsCommand[secrets](binary, keyringDir);
        // A process group of its own (the bus daemon, the keyring, the back end): ended as a whole, so that no
        // process is left holding the back end's output open once it is closed or killed. A started game leaves
        // the group (it has its own session) and outlives the back end, as it should.
        this.child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
        if (this.child.pid !== undefined) liveGroups.add(this.child.pid);
        this.nextId = 1;
        this.pending = new Map();
        this.events = [];
        this.lineWatchers = new Set();
        this.stderr = '';
        this.child.stderr.on('data', (chunk) => {
            this.stderr += chunk;
        });
        this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
        this.exited.then(({ code, signal }) => {
            const error = new Error(`velmora-headless ended (status ${code}, signal ${signal}); stderr:\n${this.stderr}`);
            for (const { reject } of this.pending.values()) reject(error);
            this.pending.clear();
        });
        this.attachReader(this.child.stdout);
    }

    // Hands every stdout line to onLine(); a subclass may read the stream its own way.
    attachReader(stdout) {
        readline.createInterface({ input: stdout }).on('line', (line) => this.onLine(line));
    }

    onLine(line) {
        this.takeLine(line);
        for (const look of [...this.lineWatchers]) look();
    }

    takeLine(line) {
        let message;
        try {
            message = JSON.parse(line);
        } catch {
            this.stderr += `unparsable stdout line: ${line}\n`;
            return;
        }
        if ('event' in message) {
            this.events.push(message);
            return;
        }
        const call = this.pending.get(message.id);
        if (!call) return;
        this.pending.delete(message.id);
        call.resolve(message);
    }

    // The raw reply line: {id, ok, value} or {id, ok: false, error}.
    request(command, args = {}, timeoutMs = 20_000) {
        const id = this.nextId++;
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => {
                this.pending.delete(id);
                reject(new Error(`no reply to ${command} within ${timeoutMs} ms; stderr:\n${this.stderr}`));
            }, timeoutMs);
            this.pending.set(id, {
                resolve: (reply) => {
                    clearTimeout(timer);
                    resolve(reply);
                },
                reject: (error) => {
                    clearTimeout(timer);
                    reject(error);
                },
            });
            this.child.stdin.write(JSON.stringify({ id, command, args }) + '\n');
        });
    }

    // Looks at `check` once, then again after each line the back end writes (never on a clock), and gives its first
    // truthy answer; fails after `timeoutMs`.
    until(what, check, timeoutMs = 30_000) {
        return whenTrue(what, check, timeoutMs, (look) => {
            this.lineWatchers.add(look);
            return () => this.lineWatchers.delete(look);
        });
    }

    // Events of `name` received so far, in order.
    eventsNamed(name) {
        return this.events.filter((e) => e.event === name);
    }

    // Ends stdin and waits for the exit; a back end that has not exited 10 s later is killed with its whole group.
    // Whatever of the group outlived the back end (its bus daemon) is ended too.
    async close() {
        if (this.child.exitCode === null && this.child.signalCode === null) {
            this.child.stdin.end();
            const timer = setTimeout(() => this.killGroup(), 10_000);
            await this.exited;
            clearTimeout(timer);
        }
        this.killGroup();
        return this.exited;
    }

    killGroup() {
        if (this.child.pid === undefined || !liveGroups.has(this.child.pid)) return;
        killGroup(this.child.pid);
        liveGroups.delete(this.child.pid);
    }
}

// The environment of the back end: launcher folders in `dir`, the site's settings, the fake opener first in PATH.
export function backendEnv({ site, dir, opener }) {
    const env = {
        PATH: `${opener.bin}:${process.env.PATH}`,
        HOME: path.join(dir, 'home'),
        AppData: path.join(dir, 'AppData'),
        LocalAppData: path.join(dir, 'LocalAppData'),
        VELMORA_LOG: 'info,velmora_lib=debug',
        ...site.env,
    };
    for (const name of ['LANG', 'TMPDIR']) if (process.env[name]) env[name] = process.env[name];
    for (const folder of [env.HOME, env.AppData, env.LocalAppData]) fs.mkdirSync(folder, { recursive: true });
    return env;
}

// GET/POST on the site's control endpoints, trusting the test CA; `body` (optional) is sent as JSON. Each on a
// connection of its own: a kept-alive one that the site closes for idleness just as a request goes out resets it.
export function control(site, method, route, body) {
    return new Promise((resolve, reject) => {
        const headers = body === undefined ? {} : { 'Content-Type': 'application/json' };
        const options = { method, ca: site.ca, headers, agent: false };
        const req = https.request(`${site.baseUrl}${route}`, options, (res) => {
            let body = '';
            res.setEncoding('utf8');
            res.on('data', (chunk) => {
                body += chunk;
            });
            res.on('end', () => resolve({ status: res.statusCode, body: body ? JSON.parse(body) : null }));
        });
        req.on('error', reject);
        req.end(body === undefined ? undefined : JSON.stringify(body));
    });
}

export const notImplemented = (reply) => !reply.ok && typeof reply.error === 'string' && reply.error.startsWith('not implemented yet');

// A fresh back end for one test: its own folders, keyring and fake opener, closed when the test ends. `restart()`
// starts another one on the same folders and keyring.
export function backendFor(t, site, label, { secrets } = {}) {
    const dir = makeScratch(t, label);
    const opener = fakeOpener(dir);
    const env = backendEnv({ site, dir, opener });
    const keyringDir = path.join(dir, 'keyring');
    fs.mkdirSync(keyringDir);
    const started = [];
    const start = () => {
        const backend = new Backend({ binary: headlessBinary(), env, keyringDir, secrets });
        started.push(backend);
        return backend;
    };
    t.after(() => Promise.all(started.map((b) => b.close())));
    return { backend: start(), restart: start, env, opener };
}

// Polls `check` every 50 ms until it gives something truthy, and gives that; fails after `timeoutMs`.
export async function until(what, check, timeoutMs = 30_000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

// Looks at `check` once, then again each time `watch` calls back, and gives its first truthy answer; fails after
// `timeoutMs`. `watch(look)` starts the calls and gives what ends them.
function whenTrue(what, check, timeoutMs, watch) {
    return new Promise((resolve, reject) => {
        let unwatch = () => {};
        let timer = null;
        const finish = (settle, value) => {
            clearTimeout(timer);
            unwatch();
            settle(value);
        };
        const look = () => {
            try {
                const value = check();
                if (value) finish(resolve, value);
            } catch (error) {
                finish(reject, error);
            }
        };
        timer = setTimeout(() => finish(reject, new Error(`timed out waiting for ${what}`)), timeoutMs);
        unwatch = watch(look);
        look();
    });
}

// Looks at `check` once, then again at each change inside `folder` (the file system's own notices, never a clock), and
// gives its first truthy answer; fails after `timeoutMs`.
export function untilChangedIn(folder, what, check, timeoutMs = 30_000) {
    return whenTrue(what, check, timeoutMs, (look) => {
        const watcher = fs.watch(folder, look);
        return () => watcher.close();
    });
}

// A fresh back end for one test (see backendFor), signed in, with its data folders; `game(settings)` writes the
// stand-in game's settings file into the game folder (3 lines, no delay, not held, unless given).
export async function signedInBackend(t, site, label) {
    const run = backendFor(t, site, label);
    const root = path.join(run.env.AppData, 'Velmora');
    const folders = {
        game: path.join(root, 'game data'),
        shared: path.join(root, 'shared data'),
        logs: path.join(root, 'shared data', 'logs'),
    };
    const signIn = await run.backend.request('account_sign_in', {}, 30_000);
    assert.equal(signIn.ok, true, `sign-in failed: ${signIn.error}`);
    const game = (settings) => {
        fs.mkdirSync(folders.game, { recursive: true });
        const lines = Object.entries({ lines: 3, delayMs: 0, hold: false, ...settings }).map(([k, v]) => `${k}=${v}`);
        fs.writeFileSync(path.join(folders.game, 'standin-game.properties'), lines.join('\n') + '\n');
    };
    return { ...run, folders, game };
}
