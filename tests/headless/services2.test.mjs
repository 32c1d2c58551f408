// End to end: screenshots and the launcher's self-update through the back end's line protocol, against real image
// files made by ImageMagick and releases signed by minisign on the local community site.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startSite } from '../site/server.mjs';
import { Backend, backendEnv, backendFor, fakeOpener, headlessBinary, makeScratch, untilChangedIn } from './support.mjs';

let site;
before(async () => {
    site = await startSite();
});
after(() => site?.close());

const convert = (args, out) => execFileSync('convert', [...args, out]);
const identify = (file) => execFileSync('identify', ['-format', '%wx%h %[jpeg:sampling-factor]', file], { encoding: 'utf8' });

// A control request with a JSON body; answers the status.
function sendJson(method, route, body) {
    return new Promise((resolve, reject) => {
        const data = JSON.stringify(body);
        const req = https.request(`${site.baseUrl}${route}`, { method, ca: site.ca,
            headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } }, (res) => {
            res.resume();
            res.on('end', () => resolve(res.statusCode));
        });
        req.on('error', reject);
        req.end(data);
    });
}

test('screenshots are listed, previewed, copied, shown and deleted', async (t) => {
    assert.ok(fs.existsSync(headlessBinary()), `${headlessBinary()} is missing: build it first (or set VELMORA_BUILD_DIR)`);
    const { backend, env, opener } = backendFor(t, site, 'screenshots');
    const shots = path.join(env.AppData, 'Velmora', 'game data', 'screenshots');
    fs.mkdirSync(shots, { recursive: true });
    convert(['-size', '1920x1080', 'gradient:red-blue'], path.join(shots, 'wide.png'));
    convert(['-size', '100x50', 'xc:rgb(0,0,255)'], path.join(shots, 'small.jpg'));
    convert(['-size', '64x36', 'xc:rgb(0,200,0)'], path.join(shots, 'green.webp'));
    fs.writeFileSync(path.join(shots, 'notes.txt'), 'not a screenshot');
    const times = { 'wide.png': 1_700_000_300, 'small.jpg': 1_700_000_200, 'green.webp': 1_700_000_100 };
    for (const [name, seconds] of Object.entries(times)) fs.utimesSync(path.join(shots, name), seconds, seconds);

    const listed = await backend.request('screenshots_list');
    assert.equal(listed.ok, true, listed.error);
    assert.deepEqual(listed.value.map((e) => [e.id, e.name, e.width, e.height, e.takenAt]), [
        ['wide.png', 'wide', 1920, 1080, 1_700_000_300],
        ['small.jpg', 'small', null, null, 1_700_000_200],
        ['green.webp', 'green', null, null, 1_700_000_100],
    ]);
    assert.deepEqual(Object.keys(listed.value[0]), ['id', 'name', 'path', 'width', 'height', 'sizeBytes', 'takenAt']);
    assert.equal(listed.value[0].path, path.join(shots, 'wide.png'));

    const read = await backend.request('screenshots_read', { id: 'small.jpg' });
    assert.equal(read.value, `data:image/jpeg;base64,${fs.readFileSync(path.join(shots, 'small.jpg')).toString('base64')}`);

    // Every preview of a burst at once, checked by ImageMagick.
    const expected = { 'wide.png': '640x360', 'small.jpg': '640x320', 'green.webp': '640x360' };
    const ids = Array.from({ length: 30 }, (_, i) => Object.keys(expected)[i % 3]);
    const previews = await Promise.all(ids.map((id) => backend.request('screenshots_thumbnail', { id })));
    const scratch = makeScratch(t, 'previews');
    previews.forEach((reply, i) => {
        assert.equal(reply.ok, true, `${ids[i]}: ${reply.error}`);
        assert.match(reply.value, /^data:image\/jpeg;base64,/, ids[i]);
        const file = path.join(scratch, `${i}.jpg`);
        fs.writeFileSync(file, Buffer.from(reply.value.slice('data:image/jpeg;base64,'.length), 'base64'));
        assert.equal(identify(file), `${expected[ids[i]]} 1x1,1x1,1x1`, ids[i]);
    });

    for (const id of ['../wide.png', '..\\wide.png', 'C:wide.png', 'a/b.png', '', 'notes.txt']) {
        for (const command of ['screenshots_read', 'screenshots_thumbnail', 'screenshots_reveal', 'screenshots_delete']) {
            const reply = await backend.request(command, { id });
            assert.deepEqual([reply.ok, reply.error], [false, `no such screenshot: ${id}`], `${command} ${id}`);
        }
    }

    // No file manager on the test's private bus: the folder is opened instead.
    const shown = await backend.request('screenshots_reveal', { id: 'green.webp' });
    assert.deepEqual([shown.ok, shown.value], [true, null], shown.error);
    await untilChangedIn(opener.folder, 'the opener', () => opener.opened().length > 0, 10_000);
    assert.deepEqual(opener.opened(), [shots]);

    const source = fs.readFileSync(path.join(shots, 'wide.png'));
    const copies = path.join(scratch, 'copies');
    fs.mkdirSync(copies);
    fs.symlinkSync(path.join(shots, 'wide.png'), path.join(copies, 'link.png'));
    for (const target of [path.join(copies, 'new', 'folder', 'copy.png'), path.join(copies, 'link.png'), path.join(shots, 'wide.png')]) {
        const saved = await backend.request('screenshots_save_as', { id: 'wide.png', target });
        assert.deepEqual([saved.ok, saved.value], [true, null], `${target}: ${saved.error}`);
        assert.ok(fs.readFileSync(target).equals(source), target);
    }
    assert.ok(fs.readFileSync(path.join(shots, 'wide.png')).equals(source));
    // A link to the shot names the same file: it is left as it is.
    assert.equal(fs.lstatSync(path.join(copies, 'link.png')).isSymbolicLink(), true);

    const deleted = await backend.request('screenshots_delete', { id: 'small.jpg' });
    assert.equal(deleted.ok, true, deleted.error);
    assert.deepEqual(deleted.value.map((e) => e.id), ['wide.png', 'green.webp']);
    assert.equal(fs.existsSync(path.join(shots, 'small.jpg')), false);
});

// A back end started from its own copy of velmora-headless, with arguments (it ignores them) for flock(1): an update
// can replace that copy, and the restart shows which program it started with which arguments.
function copiedBackend(t, label, extraEnv = {}) {
    const dir = makeScratch(t, label);
    const opener = fakeOpener(dir);
    const env = { ...backendEnv({ site, dir, opener }), ...extraEnv };
    const keyringDir = path.join(dir, 'keyring');
    fs.mkdirSync(keyringDir);
    const executable = path.join(dir, 'app', 'velmora-headless');
    fs.mkdirSync(path.dirname(executable));
    fs.copyFileSync(headlessBinary(), executable);
    fs.chmodSync(executable, 0o755);
    const marker = path.join(dir, 'restarted');
    const launcher = path.join(dir, 'start.sh');
    const lock = path.join(env.AppData, 'Velmora', 'velmora.lock');
    fs.writeFileSync(launcher, `#!/bin/sh\nexec '${executable}' '${marker}' '${lock}'\n`, { mode: 0o755 });
    const backend = new Backend({ binary: launcher, env, keyringDir });
    t.after(() => backend.close());
    return { backend, executable, marker };
}

// A program of this machine built by cc: `--version` prints "Velmora <version>" and exits with `exitCode`; otherwise
// it takes the lock file named second without waiting (the old back end must have handed it over) and creates the file
// named first.
function standInLauncher(t, version, exitCode = 0) {
    const dir = makeScratch(t, 'stand-in');
    fs.writeFileSync(path.join(dir, 'main.c'), `#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("Velmora %s\\n", "${version}");
        return ${exitCode};
    }
    if (argc > 2) {
        int lock = open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) return 3;
    }
    if (argc > 1) {
        FILE *f = fopen(argv[1], "w");
        if (f) fclose(f);
    }
    return ${exitCode};
}
`);
    execFileSync('cc', ['-O1', '-o', path.join(dir, 'out'), path.join(dir, 'main.c')]);
    return fs.readFileSync(path.join(dir, 'out'));
}

// A tar.gz holding one file, named as the running executable is.
function tarGzHolding(t, bytes) {
    const dir = makeScratch(t, 'package');
    fs.mkdirSync(path.join(dir, 'bundle'));
    fs.writeFileSync(path.join(dir, 'bundle', 'velmora-headless'), bytes, { mode: 0o755 });
    execFileSync('tar', ['-czf', path.join(dir, 'package.tar.gz'), '-C', dir, 'bundle']);
    return fs.readFileSync(path.join(dir, 'package.tar.gz'));
}

test('a signed release replaces the running executable and restarts it', async (t) => {
    assert.ok(fs.existsSync(headlessBinary()), `${headlessBinary()} is missing: build it first (or set VELMORA_BUILD_DIR)`);
    t.after(() => sendJson('DELETE', '/__control/releases', {}));
    // The "new launcher", built by the machine's C compiler: it answers --version with the release's version and,
    // restarted with the old arguments, takes the data folder's lock without waiting and creates the marker file, so
    // the old back end must have handed the lock over (a second back end on the same folders would refuse to start).
    const next = standInLauncher(t, '9.9.9');

    await t.test('no release: nothing offered, nothing to install', async () => {
        const { backend } = copiedBackend(t, 'update-none');
        assert.deepEqual(await backend.request('launcher_update_check'), { id: 1, ok: true, value: null });
        const install = await backend.request('launcher_update_install');
        assert.deepEqual([install.ok, install.error], [false, 'Launcher is already up to date.']);
        assert.equal(backend.eventsNamed('update://progress').length, 0);
    });

    assert.equal(await sendJson('POST', '/__control/releases', { version: '9.9.9', notes: 'Faster start.',
        package: next.toString('base64') }), 200);

    await t.test('a package signed by another key is refused and changes nothing', async () => {
        const keys = makeScratch(t, 'other-key');
        execFileSync('minisign', ['-G', '-W', '-p', path.join(keys, 'k.pub'), '-s', path.join(keys, 'k.sec')], { stdio: 'ignore' });
        const other = fs.readFileSync(path.join(keys, 'k.pub')).toString('base64');
        const { backend, executable, marker } = copiedBackend(t, 'update-other', { VELMORA_UPDATER_PUBLIC_KEY: other });
        const install = await backend.request('launcher_update_install');
        assert.equal(install.ok, false);
        assert.match(install.error, /^launcher update: the update was signed with another key/);
        assert.ok(fs.readFileSync(executable).equals(fs.readFileSync(headlessBinary())));
        assert.equal(fs.existsSync(marker), false);
        const phases = backend.eventsNamed('update://progress').map((e) => e.payload.phase);
        assert.equal(phases.at(-1), 'verifying');
    });

    await t.test('the release installs and the new executable starts with the same arguments', async () => {
        const { backend, executable, marker } = copiedBackend(t, 'update-install');
        const check = await backend.request('launcher_update_check');
        assert.deepEqual(check.value, { version: '9.9.9', notes: 'Faster start.', mandatory: false });
        const install = await backend.request('launcher_update_install', {}, 60_000);
        assert.deepEqual([install.ok, install.value], [true, null], install.error);
        assert.ok(fs.readFileSync(executable).equals(next), 'the executable is the released one');
        assert.equal(fs.statSync(executable).mode & 0o111, 0o111);
        await untilChangedIn(path.dirname(marker), 'the restarted program', () => fs.existsSync(marker), 10_000);
        assert.deepEqual(fs.readdirSync(path.dirname(executable)), ['velmora-headless'], 'nothing is left beside it');

        const events = backend.eventsNamed('update://progress').map((e) => e.payload);
        assert.deepEqual(events[0], { phase: 'downloading', transferredBytes: 0, totalBytes: null, fraction: null });
        const chunks = events.slice(1, -2);
        assert.ok(chunks.length >= 1);
        chunks.forEach((e, i) => {
            assert.equal(e.phase, 'downloading');
            assert.equal(e.totalBytes, next.length);
            if (i > 0) assert.ok(e.transferredBytes > chunks[i - 1].transferredBytes);
        });
        assert.equal(chunks.at(-1).transferredBytes, next.length);
        assert.equal(chunks.at(-1).fraction, 1);
        assert.deepEqual(events.at(-2), { phase: 'verifying', transferredBytes: next.length, totalBytes: null, fraction: null });
        assert.deepEqual(events.at(-1), { phase: 'restarting', transferredBytes: 0, totalBytes: null, fraction: null });
    });
});

test('a signed release that is no whole, starting program of this machine is refused and changes nothing', async (t) => {
    assert.ok(fs.existsSync(headlessBinary()), `${headlessBinary()} is missing: build it first (or set VELMORA_BUILD_DIR)`);
    t.after(() => sendJson('DELETE', '/__control/releases', {}));
    const good = standInLauncher(t, '9.9.9');
    const notElf = 'launcher update: the new executable is not an ELF executable for this machine: ';
    const cases = [
        ['a tar.gz holding a script', tarGzHolding(t, '#!/bin/sh\necho Velmora 9.9.9\n'), `${notElf}no ELF signature`],
        ['a tar.gz holding an empty file', tarGzHolding(t, ''), `${notElf}no ELF signature`],
        ['a bare ELF signature', Buffer.from('\x7fELF', 'latin1'), `${notElf}the file ends inside its header`],
        ['an ELF cut in half', good.subarray(0, good.length >> 1), `${notElf}the file ends inside a segment`],
        ['an executable that exits 1 at once', standInLauncher(t, '9.9.9', 1),
            'launcher update: the new executable failed to start: --version ended with exit code 1'],
    ];
    for (const [what, bytes, error] of cases) {
        await t.test(what, async (st) => {
            assert.equal(await sendJson('POST', '/__control/releases', { version: '9.9.9', package: bytes.toString('base64') }), 200);
            const { backend, executable, marker } = copiedBackend(st, 'update-refused');
            const install = await backend.request('launcher_update_install', {}, 60_000);
            assert.deepEqual([install.ok, install.error], [false, error]);
            assert.ok(fs.readFileSync(executable).equals(fs.readFileSync(headlessBinary())), 'the executable is unchanged');
            assert.deepEqual(fs.readdirSync(path.dirname(executable)), ['velmora-headless'], 'nothing is left beside it');
            assert.equal(execFileSync(executable, ['--version'], { encoding: 'utf8', timeout: 10_000 }), 'velmora-headless 1.0.7\n');
            assert.equal(fs.existsSync(marker), false, 'nothing was restarted');
            assert.equal((await backend.request('launcher_update_check')).ok, true, 'the back end still answers');
            assert.equal(backend.eventsNamed('update://progress').map((e) => e.payload.phase).includes('restarting'), false);
        });
    }
});
