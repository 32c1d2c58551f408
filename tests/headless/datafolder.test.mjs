// End to end: velmora-headless alone on its data folder. A second one on the same folders fails at once and names
// the folder; an unwritable data folder, empty or left by an earlier start, ends start-up with exit status 1 and a
// message naming the folder, never with a signal.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';

import { headlessBinary, makeScratch } from './support.mjs';

const binary = headlessBinary();

function folderEnv(dir) {
    const env = {
        PATH: process.env.PATH,
        HOME: path.join(dir, 'home'),
        AppData: path.join(dir, 'AppData'),
        LocalAppData: path.join(dir, 'LocalAppData'),
        VELMORA_LOG: 'info',
    };
    for (const folder of [env.HOME, env.AppData, env.LocalAppData]) fs.mkdirSync(folder, { recursive: true });
    return env;
}

// Starts the back end; `stdin` stays open unless `closeStdin`, so one that reached its request loop never exits.
function start(env, { command = [binary], closeStdin = false } = {}) {
    const child = spawn(command[0], command.slice(1), { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
        stderr += chunk;
    });
    const lines = readline.createInterface({ input: child.stdout });
    const exited = new Promise((resolve) =>
        child.once('exit', (code, signal) => resolve({ code, signal, stderr })),
    );
    if (closeStdin) child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
    exited.then(() => clearTimeout(timer));
    return {
        child,
        exited,
        // One request, answered: the back end is past its start-up (and holds its lock).
        ready: () =>
            new Promise((resolve, reject) => {
                lines.once('line', (line) => resolve(JSON.parse(line)));
                exited.then(({ code, signal, stderr }) => reject(new Error(`ended (${code}, ${signal}): ${stderr}`)));
                child.stdin.write('{"id":1,"command":"settings_get","args":{}}\n');
            }),
        close: () => {
            child.stdin.end();
            return exited;
        },
    };
}

const startingLines = (env) => {
    const logs = path.join(env.AppData, 'Velmora', 'shared data', 'logs');
    return fs
        .readdirSync(logs)
        .map((name) => fs.readFileSync(path.join(logs, name), 'utf8'))
        .join('')
        .split('\n')
        .filter((line) => line.includes('velmora starting')).length;
};

test('a second back end on the same data folder fails at once and names the folder', async (t) => {
    assert.ok(fs.existsSync(binary), `${binary} is missing: build it first (or set VELMORA_BUILD_DIR)`);
    const env = folderEnv(makeScratch(t, 'lock'));
    const first = start(env);
    assert.equal((await first.ready()).ok, true);

    // Its stdin stays open: only a start-up failure ends it.
    const second = await start(env).exited;
    assert.equal(second.signal, null);
    assert.equal(second.code, 1, second.stderr);
    assert.match(second.stderr, /already running/);
    assert.ok(second.stderr.includes(path.join(env.AppData, 'Velmora')), second.stderr);
    assert.equal(startingLines(env), 1, 'the second one wrote nothing to the log');

    // Other folders are another launcher's business.
    const elsewhere = start(folderEnv(makeScratch(t, 'lock-other')));
    assert.equal((await elsewhere.ready()).ok, true);
    assert.deepEqual(await elsewhere.close(), { code: 0, signal: null, stderr: '' });

    // The first one still answers; once it has ended, the folder is free again.
    assert.equal((await first.ready()).ok, true);
    assert.equal((await first.close()).code, 0);
    const next = start(env);
    assert.equal((await next.ready()).ok, true);
    assert.equal((await next.close()).code, 0);
});

// The folder holding AppData and LocalAppData mounted read-only in a private mount namespace (as root, plain
// permissions would not stop the writes).
const readOnly = (dir) => [
    'unshare', '-rm', 'sh', '-c', 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', dir, binary,
];

test('an unwritable data folder ends start-up with status 1 and names the folder', async (t) => {
    for (const used of [false, true]) {
        await t.test(used ? 'left by an earlier start' : 'empty', async () => {
            const dir = makeScratch(t, used ? 'ro-used' : 'ro-empty');
            const env = folderEnv(dir);
            if (used) {
                const earlier = await start(env, { closeStdin: true }).exited;
                assert.equal(earlier.code, 0, earlier.stderr);
                assert.equal(startingLines(env), 1);
            }
            const run = await start(env, { command: readOnly(dir) }).exited;
            assert.equal(run.signal, null, run.stderr);
            assert.equal(run.code, 1, run.stderr);
            assert.match(run.stderr, /^velmora-headless: error while running setup hook: io: .*Read-only file system \(os error 30\)\n$/);
            assert.ok(run.stderr.includes(path.join(env.AppData, 'Velmora')), run.stderr);
        });
    }
});
