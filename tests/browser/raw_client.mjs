// A WebSocket upgrade by hand, as a program (not a browser) can send it: any Origin, any
// Cookie. Resolves to what the host did: its HTTP status, and for an accepted upgrade the
// close code and reason of the first frame when it is a close frame (0 when the first
// frame is another). status 0: the host closed the connection without an answer.
//
//   node raw_client.mjs <port> <origin> [<cookie>]   prints the result as one JSON line
import http from 'node:http';
import { pathToFileURL } from 'node:url';

export function rawUpgrade(port, origin, cookie = '', target = '/control', ms = 20000) {
  return new Promise((resolve) => {
    const headers = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'c2VudHJvdmEtdGVzdC1rZXk=' };
    if (origin) headers.Origin = origin;
    if (cookie) headers.Cookie = cookie;
    const req = http.request({ host: '127.0.0.1', port, path: target, headers });
    const timer = setTimeout(() => { req.destroy(); resolve({ status: -1 }); }, ms);
    const done = (v) => { clearTimeout(timer); resolve(v); };
    req.on('response', (res) => { res.resume(); done({ status: res.statusCode }); });
    req.on('error', () => done({ status: 0 }));
    req.on('upgrade', (res, socket, head) => {
      let data = head;
      const look = () => {
        if (data.length < 2) return false;
        const len = data[1] & 0x7f;
        if ((data[0] & 0x0f) !== 8) {
          done({ status: 101, code: 0 });
        } else if (data.length >= 2 + len) {
          done({ status: 101, code: len >= 2 ? data.readUInt16BE(2) : 1005, reason: data.subarray(4, 2 + len).toString() });
        } else {
          return false;
        }
        socket.destroy();
        return true;
      };
      if (look()) return;
      socket.on('data', (d) => { data = Buffer.concat([data, d]); look(); });
      socket.on('close', () => done({ status: 101, code: 1006 }));
    });
    req.end();
  });
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [port, origin, cookie] = process.argv.slice(2);
  rawUpgrade(Number(port), origin, cookie || '').then((r) => console.log(JSON.stringify(r)));
}
