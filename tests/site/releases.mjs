// Launcher releases: the updater endpoint and its packages, signed by the real `minisign` with a key of the site.
// Without a published release the endpoint answers 204 (no newer release). A test publishes one with
//   POST /__control/releases {"version", "notes"?, "package" (base64), "trustedComment"?, "legacy"?}
// and withdraws it with DELETE /__control/releases.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const keyDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '.cache', 'updater-key');

// The site's minisign key pair, made once and kept in the cache (several sites may start at once: the first
// rename wins and the others use its key).
function ensureKey() {
    if (!fs.existsSync(path.join(keyDir, 'key.pub'))) {
        const scratch = `${keyDir}.tmp-${process.pid}`;
        fs.rmSync(scratch, { recursive: true, force: true });
        fs.mkdirSync(scratch, { recursive: true });
        execFileSync('minisign', ['-G', '-W', '-p', path.join(scratch, 'key.pub'), '-s', path.join(scratch, 'key.sec')],
            { stdio: 'ignore' });
        try {
            fs.renameSync(scratch, keyDir);
        } catch {
            fs.rmSync(scratch, { recursive: true, force: true });
        }
    }
    return { pub: path.join(keyDir, 'key.pub'), sec: path.join(keyDir, 'key.sec') };
}

// The updater's public-key setting: the standard base64 of the whole public-key file.
export function releaseEnv() {
    return { VELMORA_UPDATER_PUBLIC_KEY: fs.readFileSync(ensureKey().pub).toString('base64') };
}

// The .minisig text of `data`, prehashed or (legacy) over the bytes themselves.
export function minisign(data, trustedComment, legacy = false) {
    const key = ensureKey();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-release-'));
    try {
        const file = path.join(dir, 'velmora');
        fs.writeFileSync(file, data);
        execFileSync('minisign', ['-S', ...(legacy ? ['-l'] : []), '-s', key.sec, '-m', file, '-x', `${file}.minisig`,
            '-t', trustedComment], { stdio: 'ignore' });
        return fs.readFileSync(`${file}.minisig`, 'utf8');
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

export function releaseRoutes() {
    let release = null;
    return [
        ['POST', /^\/__control\/releases$/, (req, m, url, raw) => {
            const body = JSON.parse(raw.toString('utf8'));
            const data = Buffer.from(body.package, 'base64');
            const comment = body.trustedComment ?? `timestamp:${Math.floor(Date.now() / 1000)}\tfile:velmora\tversion:${body.version}`;
            release = { version: body.version, notes: body.notes, data,
                signature: Buffer.from(minisign(data, comment, body.legacy === true)).toString('base64') };
            return [200, { url: `${url.origin}/launcher-releases/files/${encodeURIComponent(body.version)}/velmora` }];
        }],
        ['DELETE', /^\/__control\/releases$/, () => {
            release = null;
            return [204];
        }],
        // The launcher's update endpoint: the published release for linux on x86_64, else no newer release.
        ['GET', /^\/launcher-releases\/updater\/([^/]+)\/([^/]+)\/[^/]+$/, (req, m, url) => {
            if (!release || m[1] !== 'linux' || m[2] !== 'x86_64') return [204];
            const manifest = { version: release.version, pub_date: new Date().toISOString(),
                platforms: { 'linux-x86_64': {
                    url: `${url.origin}/launcher-releases/files/${encodeURIComponent(release.version)}/velmora`,
                    signature: release.signature } } };
            if (release.notes !== undefined) manifest.notes = release.notes;
            return [200, manifest];
        }],
        ['GET', /^\/launcher-releases\/files\/([^/]+)\/velmora$/, (req, m) =>
            release && decodeURIComponent(m[1]) === release.version
                ? [200, release.data, 'application/octet-stream'] : [404, { message: 'Not found.' }]],
    ];
}
