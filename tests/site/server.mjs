#!/usr/bin/env node
// The local community site: plays the Thornvale site (launcher API, signed manifests and their files) and the
// outside services the launcher talks to, on 127.0.0.1 over HTTPS with a test CA. Used by the end-to-end tests and
// by `scripts/run --demo`.
//
//   node tests/site/server.mjs [--port N] [--print-env] [--background] [--stop]
//
//   --print-env    print shell `export` lines that point the launcher at this site
//   --background   run the site as a background process (pid in tests/site/.cache/server.pid) and return once it
//                  listens; with --print-env:  eval "$(node tests/site/server.mjs --print-env --background)"
//   --stop         stop the background site named by the pid file
//
// Test control: GET /__control/requests lists the recorded requests, POST /__control/reset forgets them and
// restores the initial state (skins, device codes, tokens); POST /__control/device {"interval", "pending"} sets the
// device sign-in's poll interval and keeps its codes pending. Imported as a module, `startSite()` does the same
// in-process.

import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

import { releaseEnv, releaseRoutes } from './releases.mjs';
import { javaRoutes } from './java.mjs';
import { buildRoutes } from './build.mjs';
import { services1Routes } from './services1.mjs';
import { installLaunchSite } from './launch.mjs';

const siteDir = path.dirname(fileURLToPath(import.meta.url));
export const cacheDir = path.join(siteDir, '.cache');
const pkiDir = path.join(cacheDir, 'pki');
const pidFile = path.join(cacheDir, 'server.pid');
const logFile = path.join(cacheDir, 'server.log');

// ---------------------------------------------------------------------------------------------------------------
// Test PKI: a CA, a server certificate for 127.0.0.1/localhost and the manifest signing key, made once with the
// openssl command line and kept under .cache/pki.

function openssl(args, cwd) {
    execFileSync('openssl', args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
}

function pkiIsUsable() {
    try {
        const cert = new crypto.X509Certificate(fs.readFileSync(path.join(pkiDir, 'server.pem')));
        // Renew a few days before the server certificate runs out.
        return Date.parse(cert.validTo) - Date.now() > 7 * 86400_000 &&
            ['manifest-signing.key', 'token-secret'].every((name) => fs.existsSync(path.join(pkiDir, name)));
    } catch {
        return false;
    }
}

function createPki() {
    fs.mkdirSync(cacheDir, { recursive: true });
    const work = fs.mkdtempSync(path.join(cacheDir, 'pki.tmp-'));
    try {
        openssl(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', 'ca.key'], work);
        openssl(['req', '-x509', '-new', '-key', 'ca.key', '-sha256', '-days', '3650', '-subj', '/CN=Velmora Test CA',
            '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
            '-addext', 'subjectKeyIdentifier=hash', '-out', 'ca.pem'], work);
        openssl(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', 'server.key'], work);
        openssl(['req', '-new', '-key', 'server.key', '-subj', '/CN=localhost', '-out', 'server.csr'], work);
        fs.writeFileSync(path.join(work, 'server.ext'), [
            'basicConstraints=critical,CA:FALSE',
            'keyUsage=critical,digitalSignature',
            'extendedKeyUsage=serverAuth',
            'subjectAltName=IP:127.0.0.1,DNS:localhost',
            'subjectKeyIdentifier=hash',
            'authorityKeyIdentifier=keyid,issuer',
            '',
        ].join('\n'));
        openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
            '-set_serial', '0x' + crypto.randomBytes(12).toString('hex'), '-days', '825', '-sha256',
            '-extfile', 'server.ext', '-out', 'server.pem'], work);
        openssl(['genpkey', '-algorithm', 'ed25519', '-out', 'manifest-signing.key'], work);
        openssl(['rand', '-hex', '-out', 'token-secret', '32'], work);
        for (const name of ['ca.key', 'server.key', 'manifest-signing.key', 'token-secret']) fs.chmodSync(path.join(work, name), 0o600);

        // Swap the finished set in whole, so a half-made set is never seen.
        if (fs.existsSync(pkiDir)) fs.renameSync(pkiDir, `${pkiDir}.old-${process.pid}`);
        fs.renameSync(work, pkiDir);
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
        fs.rmSync(`${pkiDir}.old-${process.pid}`, { recursive: true, force: true });
    }
}

// Sites starting together (parallel test files on a fresh checkout) make the set once: the first holds a lock
// folder while it works, the others wait for it and then use its set.
function withPkiLock(work) {
    fs.mkdirSync(cacheDir, { recursive: true });
    const lock = path.join(cacheDir, 'pki.lock');
    const deadline = Date.now() + 60_000;
    for (;;) {
        try {
            fs.mkdirSync(lock);
            break;
        } catch (error) {
            if (error.code !== 'EEXIST') throw error;
            try {
                // A lock left by a killed process.
                if (Date.now() - fs.statSync(lock).mtimeMs > 60_000) fs.rmSync(lock, { recursive: true, force: true });
            } catch {
                // Gone meanwhile.
            }
            if (Date.now() > deadline) throw new Error(`timed out waiting for ${lock}`);
            Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
        }
    }
    try {
        work();
    } finally {
        fs.rmSync(lock, { recursive: true, force: true });
    }
}

// Artefacts made once into the cache folder `out`: `make(work)` fills a fresh folder beside it, which then takes the
// final name whole. A site that lost the race to another one starting at the same time uses the winner's set.
export function buildInCache(out, make) {
    if (fs.existsSync(path.join(out, 'done'))) return;
    const work = startBuild(out);
    try {
        make(work);
        finishBuild(work, out);
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
}

// The same for a build that awaits its tools: a build of several seconds must not stop the site answering (its
// kept-alive connections would time out under the requests that are waiting to be read).
export async function buildInCacheAsync(out, make) {
    if (fs.existsSync(path.join(out, 'done'))) return;
    const work = startBuild(out);
    try {
        await make(work);
        finishBuild(work, out);
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
}

function startBuild(out) {
    fs.mkdirSync(path.dirname(out), { recursive: true });
    return fs.mkdtempSync(`${out}.tmp-`);
}

function finishBuild(work, out) {
    fs.writeFileSync(path.join(work, 'done'), '');
    try {
        fs.renameSync(work, out);
    } catch (error) {
        if (!fs.existsSync(path.join(out, 'done'))) throw error;
    }
}

export function ensurePki() {
    if (!pkiIsUsable()) withPkiLock(() => pkiIsUsable() || createPki());
    const signingKey = crypto.createPrivateKey(fs.readFileSync(path.join(pkiDir, 'manifest-signing.key')));
    const publicDer = crypto.createPublicKey(signingKey).export({ type: 'spki', format: 'der' });
    return {
        caFile: path.join(pkiDir, 'ca.pem'),
        ca: fs.readFileSync(path.join(pkiDir, 'ca.pem')),
        key: fs.readFileSync(path.join(pkiDir, 'server.key')),
        cert: fs.readFileSync(path.join(pkiDir, 'server.pem')),
        signingKey,
        tokenSecret: fs.readFileSync(path.join(pkiDir, 'token-secret'), 'utf8').trim(),
        // 44-byte DER SubjectPublicKeyInfo as standard base64: the form the launcher's signing-key setting takes.
        signingPublicKey: publicDer.toString('base64'),
    };
}

// ---------------------------------------------------------------------------------------------------------------
// Small artefacts: PNG images made here, so the site needs no binary fixtures.

const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});

function crc32(buffer) {
    let c = 0xffffffff;
    for (const byte of buffer) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
    return Buffer.concat([head, data, crc]);
}

// pixel(x, y) -> [r, g, b, a]
function makePng(width, height, pixel) {
    const raw = Buffer.alloc((width * 4 + 1) * height);
    for (let y = 0; y < height; y++) {
        const row = y * (width * 4 + 1);
        for (let x = 0; x < width; x++) raw.set(pixel(x, y), row + 1 + x * 4);
    }
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA
    return Buffer.concat([
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        pngChunk('IHDR', header),
        pngChunk('IDAT', zlib.deflateSync(raw)),
        pngChunk('IEND', Buffer.alloc(0)),
    ]);
}

// A 64x64 skin texture: skin-toned head, a shirt of the given colour, dark trousers.
function makeSkin([r, g, b]) {
    return makePng(64, 64, (x, y) => {
        if (y < 16) return x < 32 ? [224, 172, 130, 255] : [0, 0, 0, 0];
        if (y < 32) return (x >= 16 && x < 40) || x < 16 || (x >= 40 && x < 56) ? [r, g, b, 255] : [0, 0, 0, 0];
        if (y < 48) return [40, 44, 60, 255];
        return x < 48 ? [(r * 3) >> 2, (g * 3) >> 2, (b * 3) >> 2, 255] : [40, 44, 60, 255];
    });
}

function makeBanner([r, g, b]) {
    return makePng(320, 180, (x, y) => [(r + x / 4) & 255, (g + y / 3) & 255, b, 255]);
}

function makeIcon([r, g, b]) {
    return makePng(32, 32, (x, y) => ((x >> 3) + (y >> 3)) % 2 ? [r, g, b, 255] : [r >> 1, g >> 1, b >> 1, 255]);
}

// ---------------------------------------------------------------------------------------------------------------
// Signed manifests: canonical texts as the launcher rebuilds them, SHA-256 over the lines, Ed25519 signature.

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

export function signedPayload(tag, fields) {
    return tag + fields.map((field) => '|' + Buffer.from(String(field), 'utf8').toString('base64url')).join('');
}

function defaultSyncMode(relativePath) {
    const p = relativePath.replaceAll('\\', '/');
    if (p.startsWith('mods/')) return 'SYNC';
    for (const prefix of ['config/', 'defaultconfigs/', 'resourcepacks/', 'shaderpacks/'])
        if (p.startsWith(prefix)) return 'SEED_ONCE';
    return 'IGNORE';
}

const modpackFiles = [
    { relativePath: 'mods/thornvale-core-1.0.0.jar', bucket: 'REQUIRED', syncMode: 'SYNC',
        body: Buffer.from('Thornvale core mod placeholder\n') },
    // No syncMode: the launcher picks SEED_ONCE for config/ and signs with that word.
    { relativePath: 'config/thornvale-core.toml', bucket: 'REQUIRED',
        body: Buffer.from('# Thornvale core settings\nshowWelcome = true\n') },
    { relativePath: 'mods/minimap-2.4.0.jar', bucket: 'OPTIONAL', syncMode: 'SYNC', optionalKey: 'minimap',
        body: Buffer.from('Minimap mod placeholder\n') },
    { relativePath: 'mods/zoom-1.3.1.jar', bucket: 'OPTIONAL', syncMode: 'SYNC', optionalKey: 'zoom',
        disabledByDefault: true, body: Buffer.from('Zoom mod placeholder\n') },
];

const modpackPolicies = [
    { label: 'Mods', relativePath: 'mods', mode: 'SYNC', description: 'Kept equal to the server build.' },
    { label: 'Configuration', relativePath: 'config', mode: 'SEED_ONCE' },
];

const generatedAt = new Date().toISOString().replace(/\.\d+Z$/, 'Z');

// A signed vanilla runtime manifest over `files` ({relativePath, group, body, mirrorUrl?}), each served from
// /runtime/files/<path>. The launcher signs over the trimmed platform; `badSignature` signs another text.
export function signedRuntimeManifest({ signingKey, versionId, platform, files, badSignature = false }) {
    const runtimeId = `thornvale-${versionId}-vanilla`;
    const loader = 'vanilla';
    const loaderVersion = '';
    const entries = files.map((file) => ({
        relativePath: file.relativePath,
        size: file.body.length,
        sha256: sha256(file.body),
        updatedAt: generatedAt,
        group: file.group,
        downloadUrl: `/runtime/files/${file.relativePath}`,
        mirrorUrls: file.mirrorUrl ? [file.mirrorUrl] : [],
    }));
    const platformField = platform?.trim() ? [platform.trim()] : [];
    const lines = [
        signedPayload('runtime-meta', [runtimeId, versionId, loader, loaderVersion, versionId, ...platformField]),
        ...entries.map((f) => signedPayload('runtime-file',
            [f.relativePath, f.sha256, f.size, f.group, f.downloadUrl, f.mirrorUrls.join('\n')])),
    ];
    const runtimeSha256 = sha256(lines.join('\n'));
    const summary = signedPayload('runtime', [runtimeSha256, generatedAt, runtimeId, versionId, loader, loaderVersion,
        versionId, ...platformField, entries.length]);
    const signed = badSignature ? `${summary}|tampered` : summary;
    return {
        runtimeId,
        minecraftVersion: versionId,
        loader,
        loaderVersion: null,
        installedVersionId: versionId,
        ...(platform ? { platform } : {}),
        generatedAt,
        fileCount: entries.length,
        runtimeSha256,
        signature: crypto.sign(null, Buffer.from(signed, 'utf8'), signingKey).toString('base64'),
        runtimePackage: null,
        files: entries,
    };
}

function modpackManifest(signingKey) {
    const files = modpackFiles.map((file) => ({
        relativePath: file.relativePath,
        size: file.body.length,
        sha256: sha256(file.body),
        updatedAt: generatedAt,
        bucket: file.bucket,
        ...(file.syncMode ? { syncMode: file.syncMode } : {}),
        ...(file.optionalKey ? { optionalKey: file.optionalKey } : {}),
        downloadUrl: `/modpack/files/${file.relativePath}`,
        disabledByDefault: Boolean(file.disabledByDefault),
    }));
    const lines = [
        ...modpackPolicies.map((p) => signedPayload('policy', [p.relativePath, p.mode, p.label, p.description ?? ''])),
        ...files.map((f) => signedPayload('file', [f.relativePath, f.sha256, f.size, f.bucket,
            f.syncMode ?? defaultSyncMode(f.relativePath), f.optionalKey ?? '', String(f.disabledByDefault),
            f.downloadUrl])),
    ];
    const manifestSha256 = sha256(lines.join('\n'));
    const summary = signedPayload('modpack', [manifestSha256, generatedAt, files.length]);
    return {
        generatedAt,
        fileCount: files.length,
        manifestSha256,
        signature: crypto.sign(null, Buffer.from(summary, 'utf8'), signingKey).toString('base64'),
        policies: modpackPolicies,
        files,
    };
}

// ---------------------------------------------------------------------------------------------------------------
// The player and the site's in-memory state.

const player = {
    uuid: '5f3c9a7e-2b41-4d8e-9c6a-1e0f7b3d2a94',
    username: 'Aster',
    discord: { id: '402918475610234881', username: 'aster', global_name: 'Aster of Thornvale', avatar_hash: 'a_5e1f0c2d9b8a7364' },
};

// Names of the community's presets are in the interface's catalogue under ui.wardrobe.skin.<id>.
const presets = [
    { id: 'apprentice', name: 'Apprentice', nameKey: 'ui.wardrobe.skin.apprentice', model: 'classic', colour: [46, 110, 168] },
    { id: 'lady', name: 'Lady Dorav', nameKey: 'ui.wardrobe.skin.lady', model: 'slim', colour: [196, 72, 48] },
    { id: 'blacksmith', name: 'Blacksmith', nameKey: 'ui.wardrobe.skin.blacksmith', model: 'classic', colour: [64, 140, 84] },
];

const newsPosts = [
    {
        id: 'news-3', slug: 'winter-festival', title: 'Winter festival on Thornvale',
        excerpt: 'Lanterns, ice races and a new market square until the end of the month.',
        content: 'The winter festival has begun.\n\nVisit the market square for lanterns, hot cider and the ice race track.',
        image: 'winter', colour: [40, 90, 160], publishedAt: '2026-12-10T18:00:00Z',
    },
    {
        id: 'news-2', slug: 'launcher-1-0-7', title: 'Launcher 1.0.7',
        excerpt: 'Faster build checks and a refreshed wardrobe.',
        content: 'This update speeds up the build check before each launch and brings the new wardrobe.',
        image: 'launcher', colour: [150, 80, 40], publishedAt: '2026-12-02T12:30:00Z',
    },
    { id: 'news-1', title: 'Server maintenance on Sunday', excerpt: null, content: null, image: null,
        publishedAt: null },
];

function initialState(tokensNotBefore = 0) {
    return {
        devices: new Map(), // device_code -> { userCode, polls, approved, expiresAt }
        tokensNotBefore, // a reset ends every session issued before it
        usedRefreshTokens: new Set(),
        skins: [], // { id, name, model, texture (Buffer) }
        active: { kind: 'preset', id: 'apprentice' },
        nextSkin: 1,
        pastes: new Map(),
        // POST /__control/device {"interval", "pending"}: the poll interval the device request names, and whether
        // its code stays unapproved for good.
        device: { interval: 1, pending: false },
    };
}

// ---------------------------------------------------------------------------------------------------------------
// HTTP plumbing.

class HttpError extends Error {
    constructor(status, body) {
        super(typeof body === 'string' ? body : JSON.stringify(body));
        this.status = status;
        this.body = body;
    }
}

const MAX_BODY = 8 * 1024 * 1024;
// The paste service keeps 10 MiB of text, which form encoding can make three times as long.
const PASTE_MAX_BODY = 32 * 1024 * 1024;

function readBody(req, limit = MAX_BODY) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        req.on('data', (chunk) => {
            size += chunk.length;
            if (size > limit) {
                reject(new HttpError(413, { message: 'Request body is too large.' }));
                req.destroy();
                return;
            }
            chunks.push(chunk);
        });
        req.on('end', () => resolve(Buffer.concat(chunks)));
        req.on('error', reject);
    });
}

function send(res, status, body, type) {
    if (body === undefined || body === null) {
        res.writeHead(status);
        res.end();
        return;
    }
    let data = body;
    if (!Buffer.isBuffer(body) && typeof body !== 'string') {
        data = JSON.stringify(body);
        type ??= 'application/json';
    }
    const headers = { 'Content-Type': type ?? 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(data) };
    // Images are public, like a CDN's: the interface reads skin textures with anonymous cross-origin access.
    if (type?.startsWith('image/')) headers['Access-Control-Allow-Origin'] = '*';
    res.writeHead(status, headers);
    res.end(data);
}

function jsonBody(raw) {
    try {
        return JSON.parse(raw.toString('utf8'));
    } catch {
        throw new HttpError(400, { message: 'Request body is not JSON.' });
    }
}

function requireString(body, key) {
    if (!body || typeof body[key] !== 'string') throw new HttpError(422, { message: [`${key} must be a string.`] });
    return body[key];
}

const randomToken = (prefix) => `${prefix}_${crypto.randomBytes(24).toString('base64url')}`;

const contentTypes = { '.png': 'image/png', '.json': 'application/json', '.jar': 'application/java-archive' };

// ---------------------------------------------------------------------------------------------------------------

export async function startSite({ port = 0, host = '127.0.0.1' } = {}) {
    const pki = ensurePki();
    let state = initialState();
    let requests = [];
    let base = '';

    const skinUrl = (entry) => `${base}/textures/skins/${encodeURIComponent(entry)}.png`;
    const presetTextures = new Map(presets.map((p) => [p.id, makeSkin(p.colour)]));
    const newsImages = new Map(newsPosts.filter((p) => p.image).map((p) => [p.image, makeBanner(p.colour)]));
    const avatar = makePng(128, 128, (x, y) => [88 + (x >> 2), 101, 242 - (y >> 2), 255]);
    const modIcons = { minimap: makeIcon([70, 150, 210]), zoom: makeIcon([210, 160, 60]) };
    const modProjects = {
        minimap: { title: 'Minimap', description: 'A small map of the surroundings in a corner of the screen.' },
        zoom: { title: 'Zoom', description: 'Zoom in on distant things with one key.' },
    };
    const fileBodies = new Map(modpackFiles.map((f) => [`/modpack/files/${f.relativePath}`, f.body]));

    // Sessions are signed with the cached secret rather than kept in memory, so a launcher stays signed in when the
    // demo site is restarted.
    const tokenMac = (text) => crypto.createHmac('sha256', pki.tokenSecret).update(text).digest('hex').slice(0, 32);

    function makeToken(kind, lifetimeSeconds) {
        const now = Date.now();
        const body = `${kind}_${now.toString(36)}_${(now + lifetimeSeconds * 1000).toString(36)}_${crypto.randomBytes(12).toString('hex')}`;
        return `${body}_${tokenMac(body)}`;
    }

    function tokenIsValid(kind, token) {
        const parts = typeof token === 'string' ? token.split('_') : [];
        if (parts.length !== 5 || parts[0] !== kind) return false;
        const body = parts.slice(0, 4).join('_');
        const mac = Buffer.from(tokenMac(body));
        const given = Buffer.from(parts[4]);
        if (given.length !== mac.length || !crypto.timingSafeEqual(given, mac)) return false;
        return parseInt(parts[1], 36) >= state.tokensNotBefore && parseInt(parts[2], 36) > Date.now();
    }

    function issueTokens() {
        const expiresIn = 3600;
        return { access_token: makeToken('vat', expiresIn), refresh_token: makeToken('vrt', 30 * 86400),
            token_type: 'Bearer', expires_in: expiresIn };
    }

    function requireBearer(req) {
        const header = req.headers.authorization ?? '';
        const token = header.startsWith('Bearer ') ? header.slice(7) : '';
        if (!tokenIsValid('vat', token)) throw new HttpError(401, { message: 'Unauthenticated.' });
    }

    function activeSkin() {
        const { kind, id } = state.active ?? {};
        if (kind === 'skin') {
            const skin = state.skins.find((s) => s.id === id);
            if (skin) return { url: skinUrl(skin.id), model: skin.model };
        }
        if (kind === 'preset') {
            const preset = presets.find((p) => p.id === id);
            if (preset) return { url: skinUrl(`preset-${preset.id}`), model: preset.model };
        }
        return null;
    }

    function library() {
        const isActive = (kind, id) => state.active?.kind === kind && state.active?.id === id;
        return {
            skins: state.skins.map((s) => ({ id: s.id, name: s.name, url: skinUrl(s.id), model: s.model,
                active: isActive('skin', s.id) })),
            presets: presets.map((p) => ({ id: p.id, name: p.name, nameKey: p.nameKey, url: skinUrl(`preset-${p.id}`),
                model: p.model, active: isActive('preset', p.id) })),
        };
    }

    function libraryEntry(skin) {
        return { id: skin.id, name: skin.name, url: skinUrl(skin.id), model: skin.model, active: false };
    }

    function decodeTexture(text) {
        const match = /^data:image\/png;base64,([A-Za-z0-9+/]+={0,2})$/.exec(text);
        const png = match ? Buffer.from(match[1], 'base64') : null;
        if (!png || png.length < 24 || png.readUInt32BE(0) !== 0x89504e47) throw new HttpError(422, { message: 'The texture must be a PNG data URL.' });
        const width = png.readUInt32BE(16);
        const height = png.readUInt32BE(20);
        if (width !== 64 || (height !== 64 && height !== 32)) throw new HttpError(422, { message: 'The texture must be 64x64 or 64x32.' });
        return png;
    }

    function connectPage(url) {
        const code = url.searchParams.get('code') ?? '';
        const device = [...state.devices.values()].find((d) => d.userCode === code);
        if (device) device.approved = true;
        const text = device ? `Launcher connected with code ${code}. You can close this page.` : 'Unknown or expired code.';
        return `<!doctype html><meta charset="utf-8"><title>Thornvale</title><p>${text.replace(/[<>&]/g, '')}</p>\n`;
    }

    // [method, pattern, handler(req, match, url, raw) -> [status, body, type?]]
    const routes = [
        ...buildRoutes, // first: a picked build scenario stands in for the site's own modpack manifest
        ...javaRoutes(cacheDir),
        ['POST', /^\/api\/v1\/launcher\/device$/, (req, m, url, raw) => {
            const body = jsonBody(raw);
            requireString(body, 'device_name');
            const deviceCode = randomToken('vdc');
            const userCode = `${crypto.randomBytes(2).toString('hex')}-${crypto.randomBytes(2).toString('hex')}`.toUpperCase();
            const expiresIn = 600;
            state.devices.set(deviceCode, { userCode, polls: 0, approved: false, expiresAt: Date.now() + expiresIn * 1000 });
            return [200, {
                device_code: deviceCode,
                user_code: userCode,
                verification_uri: `${base}/launcher/connect`,
                verification_uri_complete: `${base}/launcher/connect?code=${encodeURIComponent(userCode)}`,
                expires_in: expiresIn,
                interval: state.device.interval,
            }];
        }],
        ['POST', /^\/__control\/device$/, (req, m, url, raw) => {
            state.device = { interval: 1, pending: false, ...jsonBody(raw) };
            return [200, state.device];
        }],
        ['POST', /^\/api\/v1\/launcher\/device\/token$/, (req, m, url, raw) => {
            const code = requireString(jsonBody(raw), 'device_code');
            const device = state.devices.get(code);
            if (!device || device.expiresAt <= Date.now()) {
                state.devices.delete(code);
                return [400, { error: 'expired_token' }];
            }
            device.polls += 1;
            // Approved by a visit to the connect page, or by itself at the second poll so the demo needs no browser.
            if (state.device.pending || (!device.approved && device.polls < 2))
                return [400, { error: 'authorization_pending' }];
            state.devices.delete(code);
            return [200, issueTokens()];
        }],
        ['POST', /^\/api\/v1\/launcher\/token\/refresh$/, (req, m, url, raw) => {
            const refresh = requireString(jsonBody(raw), 'refresh_token');
            if (!tokenIsValid('vrt', refresh) || state.usedRefreshTokens.has(refresh)) return [401, { error: 'invalid_token', message: 'The launcher session has ended.' }];
            state.usedRefreshTokens.add(refresh);
            return [200, issueTokens()];
        }],
        ['GET', /^\/api\/v1\/launcher\/profile$/, (req) => {
            requireBearer(req);
            return [200, { profile: {
                uuid: player.uuid, username: player.username, has_game_pass: true, can_join: true,
                discord: player.discord, skin: activeSkin(),
            } }];
        }],
        ['GET', /^\/api\/v1\/launcher\/skins$/, (req) => {
            requireBearer(req);
            return [200, library()];
        }],
        ['POST', /^\/api\/v1\/launcher\/skins$/, (req, m, url, raw) => {
            requireBearer(req);
            const body = jsonBody(raw);
            const name = requireString(body, 'name').trim();
            const model = requireString(body, 'model');
            const texture = decodeTexture(requireString(body, 'texture'));
            if (!name) throw new HttpError(422, { message: ['name must not be blank.'] });
            if (model !== 'classic' && model !== 'slim') throw new HttpError(422, { message: ['model must be classic or slim.'] });
            const skin = { id: `skin-${state.nextSkin++}`, name, model, texture };
            state.skins.push(skin);
            return [201, { skin: libraryEntry(skin) }];
        }],
        ['POST', /^\/api\/v1\/launcher\/skins\/([^/]+)\/activate$/, (req, m) => {
            requireBearer(req);
            const id = decodeURIComponent(m[1]);
            if (!state.skins.some((s) => s.id === id)) return [404, { message: 'Skin not found.' }];
            state.active = { kind: 'skin', id };
            return [204];
        }],
        ['POST', /^\/api\/v1\/launcher\/skin-presets\/([^/]+)\/activate$/, (req, m) => {
            requireBearer(req);
            const id = decodeURIComponent(m[1]);
            if (!presets.some((p) => p.id === id)) return [404, { message: 'Preset not found.' }];
            state.active = { kind: 'preset', id };
            return [204];
        }],
        ['DELETE', /^\/api\/v1\/launcher\/skins\/([^/]+)$/, (req, m) => {
            requireBearer(req);
            const id = decodeURIComponent(m[1]);
            const index = state.skins.findIndex((s) => s.id === id);
            if (index < 0) return [404, { message: 'Skin not found.' }];
            state.skins.splice(index, 1);
            if (state.active?.kind === 'skin' && state.active.id === id) state.active = null;
            return [204];
        }],
        ['POST', /^\/api\/v1\/launcher\/game-session$/, (req) => {
            requireBearer(req);
            return [200, {
                access_token: randomToken('gat'),
                client_token: crypto.randomUUID().replaceAll('-', ''),
                expires_in: 86400,
                selected_profile: { id: player.uuid.replaceAll('-', ''), name: player.username },
            }];
        }],
        ['GET', /^\/api\/v1\/launcher\/news$/, () => [200, newsPosts.map((p) => ({
            id: p.id, ...(p.slug ? { slug: p.slug } : {}), title: p.title, excerpt: p.excerpt, content: p.content,
            imageUrl: p.image ? `${base}/news/images/${p.image}.png` : null, publishedAt: p.publishedAt,
        }))]],
        ['GET', /^\/modpack\/public\/manifest$/, () => [200, modpackManifest(pki.signingKey)]],
        ['GET', /^\/modpack\/files\/.+$/, (req, m, url) => {
            const body = fileBodies.get(decodeURIComponent(url.pathname));
            return body ? [200, body, contentTypes[path.extname(url.pathname)] ?? 'application/octet-stream'] : [404, { message: 'Not found.' }];
        }],
        ['GET', /^\/textures\/skins\/([^/]+)\.png$/, (req, m) => {
            const name = decodeURIComponent(m[1]);
            const texture = name.startsWith('preset-') ? presetTextures.get(name.slice(7))
                : state.skins.find((s) => s.id === name)?.texture;
            return texture ? [200, texture, 'image/png'] : [404, { message: 'Not found.' }];
        }],
        ['GET', /^\/news\/images\/([a-z]+)\.png$/, (req, m) => {
            const image = newsImages.get(m[1]);
            return image ? [200, image, 'image/png'] : [404, { message: 'Not found.' }];
        }],
        ['GET', /^\/launcher\/connect$/, (req, m, url) => [200, connectPage(url), 'text/html; charset=utf-8']],
        // Discord's image service.
        ['GET', /^\/avatars\/\d+\/[A-Za-z0-9_]+\.(?:png|gif)$/, () => [200, avatar, 'image/png']],
        // Modrinth's project API.
        ['GET', /^\/modrinth\/v2\/project\/([^/]+)$/, (req, m) => {
            const id = decodeURIComponent(m[1]);
            const project = modProjects[id];
            if (!project) return [404, { error: 'not_found', description: 'the requested route does not exist' }];
            return [200, { id, slug: id, ...project, icon_url: `${base}/modrinth/icons/${id}.png` }];
        }],
        ['GET', /^\/modrinth\/icons\/([a-z]+)\.png$/, (req, m) =>
            modIcons[m[1]] ? [200, modIcons[m[1]], 'image/png'] : [404, { message: 'Not found.' }]],
        // The log-paste service.
        ['POST', /^\/1\/log$/, (req, m, url, raw) => {
            const content = new URLSearchParams(raw.toString('utf8')).get('content');
            if (content === null) return [400, { success: false, error: 'Missing content.' }];
            const id = crypto.randomBytes(4).toString('hex');
            state.pastes.set(id, content);
            return [201, { success: true, id, url: `${base}/paste/${id}` }];
        }],
        ['GET', /^\/paste\/([0-9a-f]+)$/, (req, m) =>
            state.pastes.has(m[1]) ? [200, state.pastes.get(m[1])] : [404, { message: 'Not found.' }]],
        ...releaseRoutes(),
        ...services1Routes,
    ];

    async function handle(req, res) {
        const url = new URL(req.url, base);
        let raw;
        try {
            raw = await readBody(req, url.pathname.endsWith('/1/log') ? PASTE_MAX_BODY : MAX_BODY);
        } catch (error) {
            send(res, error.status ?? 400, error.body ?? null);
            return;
        }

        if (url.pathname === '/__control/requests' && req.method === 'GET') return send(res, 200, requests);
        if (url.pathname === '/__control/reset' && req.method === 'POST') {
            state = initialState(Date.now());
            requests = [];
            return send(res, 204);
        }

        const text = raw.toString('utf8');
        let body = text.length ? text : null;
        if ((req.headers['content-type'] ?? '').startsWith('application/json')) {
            try {
                body = JSON.parse(text);
            } catch {
                // Recorded as text.
            }
        }
        if (requests.length >= 10_000) requests.splice(0, 1000); // a long demo run stays small
        requests.push({ at: new Date().toISOString(), method: req.method, path: url.pathname, query: url.search,
            headers: req.headers, body });

        // Skin textures are drawn into canvases by the launcher's page (another origin): like a CDN, allow that.
        if (url.pathname.startsWith('/textures/')) res.setHeader('Access-Control-Allow-Origin', '*');
        try {
            for (const [method, pattern, handler] of routes) {
                const match = pattern.exec(url.pathname);
                if (!match) continue;
                if (method !== req.method) continue;
                const [status, replyBody, type] = await handler(req, match, url, raw);
                return send(res, status, replyBody, type);
            }
            const known = routes.some(([, pattern]) => pattern.test(url.pathname));
            send(res, known ? 405 : 404, { message: known ? 'Method not allowed.' : 'Not found.' });
        } catch (error) {
            if (error instanceof HttpError) return send(res, error.status, error.body);
            console.error(error);
            send(res, 500, { message: 'Internal error of the test site.' });
        }
    }

    const server = https.createServer({ key: pki.key, cert: pki.cert }, (req, res) => {
        handle(req, res).catch((error) => {
            console.error(error);
            if (!res.headersSent) send(res, 500, { message: 'Internal error of the test site.' });
        });
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, resolve);
    });
    const actualPort = server.address().port;
    base = `https://${host}:${actualPort}`;

    const env = {
        VELMORA_SITE_BASE_URL: base,
        VELMORA_CA_FILE: pki.caFile,
        VELMORA_MANIFEST_SIGNING_KEY: pki.signingPublicKey,
        VELMORA_DISCORD_CDN_BASE_URL: base,
        VELMORA_MODRINTH_API_BASE_URL: `${base}/modrinth/v2`,
        VELMORA_LOG_PASTE_URL: `${base}/1/log`,
        VELMORA_UPDATER_ENDPOINT: `${base}/launcher-releases/updater/{{target}}/{{arch}}/{{current_version}}`,
        ...releaseEnv(),
        // Not served yet: pointed here so nothing reaches the real services.
        VELMORA_AZUL_API_BASE_URL: `${base}/azul/metadata/v1`,
        VELMORA_ADOPTIUM_API_BASE_URL: `${base}/adoptium/v3`,
        VELMORA_MAVEN_REPOSITORY_URL: `${base}/maven2`,
        VELMORA_DEFAULT_SERVER_ADDRESS: '127.0.0.1',
    };
    installLaunchSite({ routes, env, baseUrl: base, signingKey: pki.signingKey, cacheDir });

    return {
        baseUrl: base,
        port: actualPort,
        env,
        ca: pki.ca,
        requests: () => requests,
        reset: () => {
            state = initialState(Date.now());
            requests = [];
        },
        close: () => new Promise((resolve) => {
            server.close(() => resolve());
            server.closeAllConnections();
        }),
    };
}

// ---------------------------------------------------------------------------------------------------------------
// Command line.

const shellQuote = (value) => `'${String(value).replaceAll("'", "'\\''")}'`;

export function exportLines(env) {
    return Object.entries(env).map(([name, value]) => `export ${name}=${shellQuote(value)}`).join('\n') + '\n';
}

function parseArgs(argv) {
    const options = { port: 0, printEnv: false, background: false, stop: false, child: false };
    for (let i = 0; i < argv.length; i++) {
        const arg = argv[i];
        if (arg === '--print-env') options.printEnv = true;
        else if (arg === '--background') options.background = true;
        else if (arg === '--stop') options.stop = true;
        else if (arg === '--background-child') options.child = true;
        else if (arg === '--port' || arg.startsWith('--port=')) {
            const text = arg === '--port' ? argv[++i] : arg.slice(7);
            const port = Number(text);
            if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`invalid port: ${text}`);
            options.port = port;
        } else if (arg === '--help' || arg === '-h') {
            process.stdout.write('usage: server.mjs [--port N] [--print-env] [--background] [--stop]\n');
            process.exit(0);
        } else throw new Error(`unknown argument: ${arg}`);
    }
    return options;
}

// The pid file names the background site; only a live process running this script counts.
function backgroundPid() {
    try {
        const pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
        if (!Number.isInteger(pid) || pid <= 0) return null;
        const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
        return cmdline.includes(path.join(siteDir, 'server.mjs')) ? pid : null;
    } catch {
        return null;
    }
}

async function stopBackground() {
    const pid = backgroundPid();
    if (pid) {
        process.kill(pid, 'SIGTERM');
        for (let i = 0; i < 50 && backgroundPid() === pid; i++) await new Promise((r) => setTimeout(r, 100));
    }
    fs.rmSync(pidFile, { force: true });
    return pid;
}

async function startBackground(options) {
    ensurePki(); // made here, so a failure shows on this terminal
    await stopBackground();
    fs.mkdirSync(cacheDir, { recursive: true });
    const log = fs.openSync(logFile, 'a');
    const args = [fileURLToPath(import.meta.url), '--background-child', '--port', String(options.port)];
    const child = spawn(process.execPath, args, { detached: true, stdio: ['ignore', log, log, 'ipc'] });
    fs.closeSync(log);
    const env = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`the site did not start; see ${logFile}`)), 30_000);
        child.once('message', (message) => {
            clearTimeout(timer);
            resolve(message.env);
        });
        child.once('exit', (code) => {
            clearTimeout(timer);
            reject(new Error(`the site exited with status ${code}; see ${logFile}`));
        });
    });
    child.removeAllListeners('exit');
    child.disconnect();
    child.unref();
    if (options.printEnv) process.stdout.write(exportLines({ ...env, VELMORA_SITE_PID: child.pid }));
    else process.stderr.write(`community site on ${env.VELMORA_SITE_BASE_URL} (pid ${child.pid})\n`);
}

async function main() {
    const options = parseArgs(process.argv.slice(2));
    if (options.stop) {
        const pid = await stopBackground();
        process.stderr.write(pid ? `stopped the site (pid ${pid})\n` : 'no background site is running\n');
        return;
    }
    if (options.background) return startBackground(options);

    const site = await startSite({ port: options.port });
    const shutdown = () => {
        if (options.child && backgroundPid() === process.pid) fs.rmSync(pidFile, { force: true });
        site.close().then(() => process.exit(0));
        setTimeout(() => process.exit(0), 2000).unref();
    };
    process.on('SIGTERM', shutdown);
    process.on('SIGINT', shutdown);

    if (options.child) {
        fs.writeFileSync(pidFile, `${process.pid}\n`);
        console.error(`${new Date().toISOString()} community site on ${site.baseUrl} (pid ${process.pid})`);
        process.send({ env: site.env });
        process.disconnect();
        return;
    }
    if (options.printEnv) process.stdout.write(exportLines(site.env));
    console.error(`community site on ${site.baseUrl}; Ctrl+C stops it`);
}

if (process.argv[1] && import.meta.url === pathToFileURL(fs.realpathSync(process.argv[1])).href) {
    main().catch((error) => {
        console.error(`server.mjs: ${error.message}`);
        process.exit(1);
    });
}
