// Launcher log, news and game-server peers of the end-to-end tests: a paste service that reports success without an
// address, a site whose news endpoint is down, a real Minecraft server (minecraft-protocol) and hand-made TCP servers
// for the status answers a real server never sends.

import net from 'node:net';

export const services1Routes = [
    // A paste service that accepts the upload but gives no address to copy.
    ['POST', /^\/paste-without-address\/1\/log$/, () => [201, { success: true, url: '' }]],
    // The site seen under this prefix has its news endpoint down.
    ['GET', /^\/site-outage\/api\/v1\/launcher\/news$/, () => [503, { message: 'The news service is resting.' }]],
];

const loopback = '127.0.0.1';

// A real game server on 127.0.0.1 (offline mode) whose status answer carries the given players and favicon.
export async function startGameServer({ motd, maxPlayers, players = [], favicon }) {
    const { default: mc } = await import('minecraft-protocol');
    const server = mc.createServer({
        host: loopback, port: 0, 'online-mode': false, motd, maxPlayers, favicon, version: '1.20.1',
        beforePing: (response) => {
            response.players = {
                max: maxPlayers, online: players.length,
                sample: players.map((name, i) => ({ name, id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}` })),
            };
            return response;
        },
    });
    server.on('error', () => {}); // a client that hangs up is no failure of the test
    await new Promise((resolve, reject) => {
        server.once('listening', resolve);
        server.socketServer.once('error', reject);
    });
    return {
        address: `${loopback}:${server.socketServer.address().port}`,
        close: () => new Promise((resolve) => {
            server.close();
            server.socketServer.once('close', resolve);
        }),
    };
}

// A TCP server that reads the handshake and request, then writes `reply` (bytes) and closes; `reply` null: it keeps
// the connection open and never answers.
export async function startRawStatusServer(reply) {
    const sockets = new Set();
    const server = net.createServer((socket) => {
        sockets.add(socket);
        socket.on('close', () => sockets.delete(socket));
        socket.on('error', () => {});
        let received = Buffer.alloc(0);
        socket.on('data', (chunk) => {
            received = Buffer.concat([received, chunk]);
            // The status request (01 00) ends what a client sends.
            if (reply !== null && received.length >= 2 && received.subarray(-2).equals(Buffer.from([1, 0]))) {
                socket.end(reply);
            }
        });
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, loopback, resolve);
    });
    return {
        address: `${loopback}:${server.address().port}`,
        connections: () => sockets.size,
        close: () => new Promise((resolve) => {
            for (const socket of sockets) socket.destroy();
            server.close(() => resolve());
        }),
    };
}

// A port on 127.0.0.1 with no listener.
export async function closedPort() {
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, loopback, resolve));
    const { port } = server.address();
    await new Promise((resolve) => server.close(resolve));
    return port;
}

// VarInt framing as the status exchange writes it.
export function varint(value) {
    const out = [];
    let rest = value >>> 0;
    do {
        let byte = rest & 0x7f;
        rest >>>= 7;
        if (rest !== 0) byte |= 0x80;
        out.push(byte);
    } while (rest !== 0);
    return Buffer.from(out);
}

export function statusAnswer(text) {
    const json = Buffer.from(text, 'utf8');
    const body = Buffer.concat([varint(0), varint(json.length), json]);
    return Buffer.concat([varint(body.length), body]);
}
