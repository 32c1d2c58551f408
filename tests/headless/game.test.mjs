// End to end: the running game as the back end sees it: a game that floods its output while the reader lags, and a
// game left running by a launcher that was closed.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { gameExit, gameLines, knobs, launcher, linesOf, site, siteRequests, useLaunchSite } from './launch-site.mjs';
import { control, until } from './support.mjs';

const MiB = 1 << 20;

useLaunchSite();

// Processes by pid: [parent pid, command name, working directory or null].
function processes() {
    const all = new Map();
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        try {
            const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
            const close = stat.lastIndexOf(')');
            const comm = stat.slice(stat.indexOf('(') + 1, close);
            const [state, ppid] = stat.slice(close + 2).split(' ');
            let cwd = null;
            try {
                cwd = fs.readlinkSync(`/proc/${name}/cwd`);
            } catch {}
            if (state !== 'Z') all.set(Number(name), { ppid: Number(ppid), comm, cwd });
        } catch {} // gone meanwhile
    }
    return all;
}

// True while any thread of `pid` has not finished exiting: a killed JVM's leader turns zombie before its other
// threads let go of the descriptors they share (the game's lock among them).
function alive(pid) {
    let tasks;
    try {
        tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
        return false;
    }
    return tasks.some((task) => {
        try {
            const stat = fs.readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
            return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0] !== 'Z';
        } catch {
            return false;
        }
    });
}

// The velmora-headless process below the test's child (it runs inside dbus-run-session and a shell).
function headlessPid(root) {
    const all = processes();
    const below = (pid) => {
        for (let p = pid; p > 1; p = all.get(p)?.ppid ?? 0) if (p === root) return true;
        return false;
    };
    const found = [...all].find(([pid, p]) => p.comm === 'velmora-headles' /* the kernel keeps 15 characters */ && below(pid));
    assert.ok(found, 'velmora-headless is running');
    return found[0];
}

// Bytes the process has read so far (its game's output, for the most part).
const bytesRead = (pid) => Number(/^rchar: (\d+)$/m.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);

const droppedText = /^\[Velmora\] (\d+) lines? of game output dropped: the log could not keep up$/;
// The back end's own notice of dropped lines is the one game://log payload that is no text: {line, droppedLines}.
const droppedIn = (payload) => {
    if (typeof payload === 'string') return null;
    assert.equal(droppedText.exec(payload.line)?.[1], String(payload.droppedLines), JSON.stringify(payload));
    return payload.droppedLines;
};
const numbered = /^game line (\d+) of \d+\.*$/;

test('a flooding game: a reader that lags gets the stop reply ahead of the lines, and the dropped lines are counted', async (t) => {
    await knobs();
    const { backend, game } = await launcher(t, 'game-flood');
    // 200-character lines, far more than the reader below takes in time; then the game waits to be stopped.
    game({ lines: 2_000_000, lineLength: 200, hold: true });
    const from = backend.events.length;
    const launched = await backend.request('launch_start', {}, 60_000);
    assert.equal(launched.ok, true, launched.error);

    // The reader stops; the game goes on until the back end has taken 96 MiB more of its output than before: far
    // more than the outbox keeps waiting for a reader (32 MiB), so hundreds of thousands of lines must be dropped.
    const headless = headlessPid(backend.child.pid);
    backend.child.stdout.pause();
    const read = bytesRead(headless);
    await until('96 MiB of game output', () => bytesRead(headless) > read + 96 * MiB, 60_000);

    // Note how many events came before the stop's reply once the reader goes on.
    const id = backend.nextId;
    let eventsBeforeReply = null;
    const onLine = backend.onLine.bind(backend);
    backend.onLine = (line) => {
        if (eventsBeforeReply === null && line.startsWith(`{"id":${id},`)) eventsBeforeReply = backend.events.length;
        onLine(line);
    };
    const stop = backend.request('launch_stop_game');
    const resumed = backend.events.length;
    backend.child.stdout.resume();
    assert.deepEqual(await stop, { id, ok: true, value: null });
    const exit = await gameExit(backend, from);
    assert.equal(exit.payload, 0);

    // What was on its way to the reader when it stopped (the socket's buffers and one write), never the backlog.
    const linesBeforeReply = linesOf(backend.events.slice(0, eventsBeforeReply), resumed).length;
    assert.ok(linesBeforeReply < 10_000, `${linesBeforeReply} game lines came before the reply`);

    // The lines that arrived are in order; each gap between two of them is told by one line with its size.
    const lines = gameLines(backend, from);
    const counts = lines.map(droppedIn).filter((count) => count !== null);
    assert.ok(counts.length > 0 && counts.reduce((a, b) => a + b) > 100_000, `dropped: ${counts}`);
    let last = null;
    let toldSinceLast = 0;
    let gaps = 0;
    for (const line of lines) {
        const told = droppedIn(line);
        if (told !== null) {
            toldSinceLast += told;
            continue;
        }
        const n = numbered.exec(line);
        if (!n) continue;
        const number = Number(n[1]);
        if (last !== null) {
            assert.equal(number - last - 1, toldSinceLast, `between game lines ${last} and ${number}`);
            if (toldSinceLast > 0) gaps += 1;
        }
        last = number;
        toldSinceLast = 0;
    }
    assert.ok(gaps > 0, 'lines were dropped between numbered lines');
});

// Names, sizes and contents of every file under `dir`.
function tree(dir) {
    if (!fs.existsSync(dir)) return {};
    const out = {};
    for (const entry of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
        const full = path.join(entry.parentPath ?? entry.path, entry.name);
        if (entry.isFile()) out[path.relative(dir, full)] = fs.readFileSync(full, 'utf8');
    }
    return out;
}

test('a game left running by a closed launcher keeps the next launcher from launching until it ends', async (t) => {
    await knobs();
    await control(site, 'POST', '/__control/build/scenario?name=community');
    t.after(() => control(site, 'POST', '/__control/build/scenario?name='));
    const { backend, restart, folders, game } = await launcher(t, 'game-left-running');
    const gameFolder = folders.game;
    game({ hold: true });
    const first = await backend.request('launch_start', {}, 60_000);
    assert.equal(first.ok, true, first.error);
    await backend.until('the waiting game', () => gameLines(backend).includes('Stand-in game waiting'), 60_000);
    const [gamePid] = [...processes()].find(([, p]) => p.cwd === gameFolder && p.comm === 'java') ?? [];
    assert.ok(gamePid, 'the game runs in its folder');
    t.after(() => {
        try {
            process.kill(gamePid, 'SIGKILL');
        } catch {} // ended by the test
    });

    // The launcher is closed; the game goes on. A mod the sync would repair shows whether anything touched mods/.
    assert.deepEqual(await backend.close(), { code: 0, signal: null });
    assert.ok(processes().has(gamePid), 'the game outlives the launcher');
    const mod = path.join(gameFolder, 'mods', 'thornvale-core-2.0.0.jar');
    fs.writeFileSync(mod, 'changed by the player\n');
    const mods = tree(path.join(gameFolder, 'mods'));

    const next = restart();
    const requestsBefore = (await siteRequests()).length;
    const refused = await next.request('launch_start', {}, 60_000);
    assert.equal(refused.error, 'Minecraft is already running.');
    assert.deepEqual(next.eventsNamed('launch://progress'), [], 'refused before any phase');
    assert.deepEqual((await siteRequests()).slice(requestsBefore).map((r) => `${r.method} ${r.path}`), []);
    assert.deepEqual(tree(path.join(gameFolder, 'mods')), mods);

    // Once the game has ended, Play works again (and the sync repairs the mod).
    process.kill(gamePid, 'SIGKILL');
    await until('the game to end', () => !alive(gamePid), 60_000);
    game({ hold: false });
    const again = await next.request('launch_start', {}, 60_000);
    assert.equal(again.ok, true, again.error);
    assert.equal((await gameExit(next)).payload, 0);
    assert.equal(fs.readFileSync(mod, 'utf8'), 'Thornvale core 2.0.0\n');
});

test('the game folder\'s lock is the game\'s alone: a launcher that starts no game leaves the folder free', async (t) => {
    await knobs();
    const { backend, restart, game } = await launcher(t, 'game-lock-free');
    game({ lines: 1 });
    // A launch that fails before the game starts, then the launcher ends: the next one launches at once.
    await knobs({ runtimeManifest: 'bad-signature' });
    const failed = await backend.request('launch_start', {}, 60_000);
    assert.equal(failed.error, 'Runtime manifest signature is invalid.');
    await knobs();
    const ok = await backend.request('launch_start', {}, 60_000);
    assert.equal(ok.ok, true, ok.error);
    assert.equal((await gameExit(backend)).payload, 0);
    assert.deepEqual(await backend.close(), { code: 0, signal: null });
    const next = restart();
    const again = await next.request('launch_start', {}, 60_000);
    assert.equal(again.ok, true, again.error);
    assert.equal((await gameExit(next)).payload, 0);
});

test('a game that leaves a child running when it ends: Play works again at once', async (t) => {
    await knobs();
    const { backend, game, env } = await launcher(t, 'game-leaves-child');
    game();
    // The Java named in the settings is a wrapper that runs the real one and leaves `sleep 40` behind.
    const left = path.join(env.HOME, 'left-behind');
    const wrapper = path.join(env.HOME, 'wrapper', 'java');
    fs.mkdirSync(path.dirname(wrapper), { recursive: true });
    fs.writeFileSync(wrapper, `#!/bin/sh\n${fs.realpathSync('/usr/bin/java')} "$@"\ncode=$?\n`
        + `sleep 40 >/dev/null 2>&1 &\necho $! >> '${left}'\nexit $code\n`, { mode: 0o755 });
    t.after(() => {
        for (const pid of fs.existsSync(left) ? fs.readFileSync(left, 'utf8').split('\n').filter(Boolean) : []) {
            try {
                process.kill(Number(pid), 'SIGKILL');
            } catch {} // gone already
        }
    });
    const set = await backend.request('settings_set', { patch: { javaPath: wrapper, javaAuto: false } });
    assert.equal(set.ok, true, set.error);

    const first = await backend.request('launch_start', {}, 60_000);
    assert.equal(first.ok, true, first.error);
    const exit = await gameExit(backend);
    assert.equal(exit.payload, 0);
    const children = fs.readFileSync(left, 'utf8').split('\n').filter(Boolean).map(Number);
    assert.ok(children.some((pid) => alive(pid)), 'the game left a child running');

    const from = backend.events.indexOf(exit) + 1;
    const again = await backend.request('launch_start', {}, 60_000);
    assert.equal(again.ok, true, again.error);
    assert.equal((await gameExit(backend, from)).payload, 0);
});

test('a game whose child holds its output open: its last words without a line feed come before its exit', async (t) => {
    await knobs();
    const { backend, env } = await launcher(t, 'game-last-words');
    // The Java named in the settings answers the inspection as the real one; as the game it prints a line and its
    // last words without a line feed, leaves a child holding the output open and exits with 3.
    const left = path.join(env.HOME, 'left-behind');
    const wrapper = path.join(env.HOME, 'last-words', 'java');
    fs.mkdirSync(path.dirname(wrapper), { recursive: true });
    fs.writeFileSync(wrapper, `#!/bin/sh\nif [ "$1" = -XshowSettings:properties ]; then exec ${fs.realpathSync('/usr/bin/java')} "$@"; fi\n`
        + `sleep 60 &\necho $! > '${left}'\nprintf 'first\\nlast words without a line feed'\nexit 3\n`, { mode: 0o755 });
    t.after(() => {
        try {
            process.kill(Number(fs.readFileSync(left, 'utf8')), 'SIGKILL');
        } catch {} // gone already, or never started
    });
    const set = await backend.request('settings_set', { patch: { javaPath: wrapper, javaAuto: false } });
    assert.equal(set.ok, true, set.error);

    const from = backend.events.length;
    const launched = await backend.request('launch_start', {}, 60_000);
    assert.equal(launched.ok, true, launched.error);
    const exit = await gameExit(backend, from);
    assert.equal(exit.payload, 3);
    assert.deepEqual(linesOf(backend.events.slice(0, backend.events.indexOf(exit)), from),
        ['first', 'last words without a line feed']);
});
