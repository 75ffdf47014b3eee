// Pictures of the games we know, drawn by this script: a scene that suits the kind of game,
// laid out by a random generator seeded with the profile id, so the same id always gives the
// same picture. No text (fonts differ between machines) and no art of the games' makers.

// The kind of scene for each game, and whether it also has a wide picture for its page.
export const GAMES = {
  "7-days-to-die": { scene: "city", wide: true },
  "arma-3": { scene: "mountains", wide: true },
  barotrauma: { scene: "sea", wide: true },
  beammp: { scene: "road", wide: false },
  "core-keeper": { scene: "blocks", wide: true },
  ddnet: { scene: "grid", wide: true },
  factorio: { scene: "gears", wide: true },
  fivem: { scene: "city", wide: true },
  "garrys-mod": { scene: "grid", wide: true },
  hytale: { scene: "blocks", wide: true },
  icarus: { scene: "forest", wide: true },
  "killing-floor": { scene: "city", wide: true },
  "left-4-dead-2": { scene: "city", wide: true },
  "minecraft-bedrock": { scene: "blocks", wide: true },
  "minecraft-java": { scene: "blocks", wide: true },
  necesse: { scene: "forest", wide: true },
  openttd: { scene: "road", wide: true },
  palworld: { scene: "mountains", wide: true },
  "project-zomboid": { scene: "city", wide: true },
  rust: { scene: "mountains", wide: true },
  satisfactory: { scene: "gears", wide: true },
  "scp-secret-laboratory": { scene: "grid", wide: true },
  "simple-voice-chat": { scene: "sound", wide: false },
  starbound: { scene: "space", wide: true },
  "team-fortress-2": { scene: "mountains", wide: true },
  terraria: { scene: "forest", wide: true },
  unturned: { scene: "forest", wide: true },
  valheim: { scene: "mountains", wide: true },
  veloren: { scene: "blocks", wide: true },
  "vintage-story": { scene: "forest", wide: true },
};

export const PLAIN = { width: 128, height: 128 };
export const WIDE = { width: 420, height: 200 };

// FNV-1a of the id seeds a mulberry32 generator: small, fast and the same everywhere.
export function randomFor(id) {
  let seed = 0x811c9dc5;
  for (const ch of id) seed = Math.imul(seed ^ ch.charCodeAt(0), 0x01000193) >>> 0;
  return () => {
    seed = (seed + 0x6d2b79f5) >>> 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const n = (value) => String(Math.round(value * 10) / 10);
const pick = (random, list) => list[Math.floor(random() * list.length)];
const between = (random, low, high) => low + random() * (high - low);

function sky(top, bottom) {
  return { defs: `<linearGradient id="s" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${top}"/><stop offset="1" stop-color="${bottom}"/></linearGradient>` };
}

// A ridge across the picture: a polygon closed along the bottom edge.
function ridge(random, w, h, base, rough, colour, steps) {
  const points = [`0,${n(h)}`];
  for (let i = 0; i <= steps; i++) points.push(`${n((i / steps) * w)},${n(base - random() * rough)}`);
  points.push(`${n(w)},${n(h)}`);
  return `<polygon points="${points.join(" ")}" fill="${colour}"/>`;
}

function sun(random, w, h, colour, size) {
  return `<circle cx="${n(between(random, 0.15, 0.85) * w)}" cy="${n(between(random, 0.15, 0.35) * h)}" r="${n(size)}" fill="${colour}"/>`;
}

const SCENES = {
  mountains(random, w, h) {
    const [top, bottom, far, mid, near, light] = pick(random, [
      ["#1e3a5f", "#f4a261", "#6d597a", "#4a3f63", "#2b2640", "#ffe8a3"],
      ["#0b3d5c", "#9ad1d4", "#5b7c8d", "#3d5a6c", "#1f3340", "#f1faee"],
      ["#3b1f2b", "#e76f51", "#8a4f4f", "#5e3340", "#2e1a24", "#ffd29d"],
    ]);
    return {
      ...sky(top, bottom),
      body: [
        sun(random, w, h, light, h * 0.12),
        ridge(random, w, h, h * 0.62, h * 0.3, far, 7),
        ridge(random, w, h, h * 0.75, h * 0.25, mid, 9),
        ridge(random, w, h, h * 0.9, h * 0.15, near, 12),
      ].join(""),
    };
  },

  blocks(random, w, h) {
    const [top, bottom, grass, dirt, stone] = pick(random, [
      ["#5fa8e8", "#bfe3ff", "#5bb04a", "#8b5a2b", "#6e6e6e"],
      ["#2a1f3d", "#5c4a7a", "#4f9d69", "#6b4426", "#4a4458"],
      ["#7cc4f0", "#e0f4ff", "#7bc043", "#9c6b3c", "#7d7d7d"],
    ]);
    const size = h / 8;
    const parts = [sun(random, w, h, "#fff6c9", size * 0.8)];
    let height = Math.floor(between(random, 3, 5));
    for (let x = 0; x < w; x += size) {
      height = Math.max(2, Math.min(6, height + Math.floor(random() * 3) - 1));
      for (let row = 0; row < height; row++) {
        const y = h - (row + 1) * size;
        const fill = row === height - 1 ? grass : row < height - 2 ? stone : dirt;
        parts.push(`<rect x="${n(x)}" y="${n(y)}" width="${n(size)}" height="${n(size)}" fill="${fill}" stroke="#0003"/>`);
      }
    }
    return { ...sky(top, bottom), body: parts.join("") };
  },

  forest(random, w, h) {
    const [top, bottom, hill, tree, trunk] = pick(random, [
      ["#264653", "#a8dadc", "#2a6041", "#1b4332", "#5c3d2e"],
      ["#4a2c5e", "#f6bd60", "#3a5a40", "#283618", "#6f4e37"],
      ["#1d3557", "#8ecae6", "#40916c", "#2d6a4f", "#5e4b3c"],
    ]);
    const parts = [sun(random, w, h, "#fefae0", h * 0.1), ridge(random, w, h, h * 0.8, h * 0.12, hill, 6)];
    const count = Math.round(w / (h * 0.12));
    for (let i = 0; i < count; i++) {
      const x = between(random, 0, w);
      const tall = between(random, 0.25, 0.5) * h;
      const foot = h * between(random, 0.85, 0.98);
      const half = tall * 0.3;
      parts.push(`<rect x="${n(x - half * 0.15)}" y="${n(foot - tall * 0.2)}" width="${n(half * 0.3)}" height="${n(tall * 0.2)}" fill="${trunk}"/>`);
      parts.push(`<polygon points="${n(x)},${n(foot - tall)} ${n(x - half)},${n(foot - tall * 0.18)} ${n(x + half)},${n(foot - tall * 0.18)}" fill="${tree}"/>`);
    }
    return { ...sky(top, bottom), body: parts.join("") };
  },

  city(random, w, h) {
    const [top, bottom, building, windows] = pick(random, [
      ["#1a1423", "#c0504d", "#120e18", "#f4d35e"],
      ["#0d1b2a", "#415a77", "#0b1320", "#e0e1dd"],
      ["#2b2d42", "#8d99ae", "#1b1c2b", "#ffb703"],
    ]);
    const parts = [sun(random, w, h, "#f1e9da", h * 0.09)];
    for (let x = -between(random, 0, 10); x < w; ) {
      const width = between(random, 0.1, 0.22) * h;
      const tall = between(random, 0.3, 0.75) * h;
      parts.push(`<rect x="${n(x)}" y="${n(h - tall)}" width="${n(width)}" height="${n(tall)}" fill="${building}"/>`);
      const pane = width / 5;
      for (let wy = h - tall + pane; wy < h - pane * 2; wy += pane * 2) {
        for (let wx = x + pane; wx < x + width - pane; wx += pane * 2) {
          if (random() < 0.35) parts.push(`<rect x="${n(wx)}" y="${n(wy)}" width="${n(pane)}" height="${n(pane)}" fill="${windows}"/>`);
        }
      }
      x += width + between(random, 0, 0.04) * h;
    }
    return { ...sky(top, bottom), body: parts.join("") };
  },

  gears(random, w, h) {
    const [top, bottom, metal, edge] = pick(random, [
      ["#2d2a26", "#54473a", "#e09f3e", "#9e2a2b"],
      ["#1f2933", "#3e4c59", "#f5a623", "#7b8794"],
    ]);
    const parts = [];
    const count = Math.max(3, Math.round(w / (h * 0.45)));
    for (let i = 0; i < count; i++) {
      const cx = ((i + between(random, 0.2, 0.8)) / count) * w;
      const cy = between(random, 0.3, 0.7) * h;
      const r = between(random, 0.18, 0.32) * h;
      const teeth = Math.round(between(random, 8, 14));
      const points = [];
      for (let t = 0; t < teeth * 2; t++) {
        const radius = t % 2 === 0 ? r : r * 0.8;
        for (const side of [-0.25, 0.25]) {
          const angle = ((t + side) / (teeth * 2)) * Math.PI * 2;
          points.push(`${n(cx + Math.cos(angle) * radius)},${n(cy + Math.sin(angle) * radius)}`);
        }
      }
      parts.push(`<polygon points="${points.join(" ")}" fill="${i % 2 === 0 ? metal : edge}"/>`);
      parts.push(`<circle cx="${n(cx)}" cy="${n(cy)}" r="${n(r * 0.3)}" fill="${top}"/>`);
    }
    return { ...sky(top, bottom), body: parts.join("") };
  },

  sea(random, w, h) {
    const parts = [];
    const bands = ["#1b6ca8", "#145a8d", "#0e4a75", "#08365a"];
    bands.forEach((colour, i) => parts.push(ridge(random, w, h, h * (0.35 + i * 0.17), h * 0.06, colour, 10)));
    for (let i = 0; i < 14; i++) {
      parts.push(`<circle cx="${n(between(random, 0, w))}" cy="${n(between(random, 0.3, 0.95) * h)}" r="${n(between(random, 0.01, 0.03) * h)}" fill="none" stroke="#bde0fe" stroke-width="${n(h * 0.008)}"/>`);
    }
    const x = between(random, 0.3, 0.7) * w;
    const y = h * 0.55;
    parts.push(`<ellipse cx="${n(x)}" cy="${n(y)}" rx="${n(h * 0.28)}" ry="${n(h * 0.08)}" fill="#f4a259"/>`);
    parts.push(`<rect x="${n(x - h * 0.05)}" y="${n(y - h * 0.14)}" width="${n(h * 0.1)}" height="${n(h * 0.08)}" fill="#f4a259"/>`);
    return { ...sky("#4cc9f0", "#03045e"), body: parts.join("") };
  },

  space(random, w, h) {
    const parts = [];
    for (let i = 0; i < Math.round((w * h) / 400); i++) {
      parts.push(`<circle cx="${n(between(random, 0, w))}" cy="${n(between(random, 0, h))}" r="${n(between(random, 0.3, 1.2))}" fill="#fff"/>`);
    }
    const x = between(random, 0.3, 0.7) * w;
    const y = between(random, 0.4, 0.6) * h;
    const r = h * 0.22;
    parts.push(`<circle cx="${n(x)}" cy="${n(y)}" r="${n(r)}" fill="#e76f51"/>`);
    parts.push(`<ellipse cx="${n(x)}" cy="${n(y)}" rx="${n(r * 1.8)}" ry="${n(r * 0.35)}" fill="none" stroke="#f4a261" stroke-width="${n(h * 0.03)}"/>`);
    return { ...sky("#03071e", "#3c096c"), body: parts.join("") };
  },

  grid(random, w, h) {
    const [top, bottom, line] = pick(random, [
      ["#10002b", "#7b2cbf", "#ff5ca8"],
      ["#001219", "#005f73", "#94d2bd"],
      ["#0b090a", "#660708", "#f5f3f4"],
    ]);
    const horizon = h * 0.55;
    const parts = [sun(random, w, h * 0.9, "#ffbe0b", h * 0.18), `<rect y="${n(horizon)}" width="${n(w)}" height="${n(h - horizon)}" fill="${top}"/>`];
    for (let i = 1; i <= 6; i++) {
      const y = horizon + (h - horizon) * (i / 6) ** 2;
      parts.push(`<line x1="0" y1="${n(y)}" x2="${n(w)}" y2="${n(y)}" stroke="${line}" stroke-width="${n(h * 0.01)}"/>`);
    }
    for (let i = -8; i <= 8; i++) {
      parts.push(`<line x1="${n(w / 2 + i * w * 0.02)}" y1="${n(horizon)}" x2="${n(w / 2 + i * w * 0.15)}" y2="${n(h)}" stroke="${line}" stroke-width="${n(h * 0.01)}"/>`);
    }
    return { ...sky(top, bottom), body: parts.join("") };
  },

  road(random, w, h) {
    const horizon = h * 0.5;
    const vanish = between(random, 0.35, 0.65) * w;
    const parts = [
      sun(random, w, h * 0.8, "#ffd166", h * 0.12),
      ridge(random, w, h, horizon, h * 0.08, "#588157", 8),
      `<polygon points="${n(vanish - w * 0.01)},${n(horizon)} ${n(vanish + w * 0.01)},${n(horizon)} ${n(w * 0.85)},${n(h)} ${n(w * 0.15)},${n(h)}" fill="#3d405b"/>`,
    ];
    for (let i = 0; i < 5; i++) {
      const a = (i / 5) ** 2;
      const b = ((i + 0.5) / 5) ** 2;
      const x = (t) => n(vanish + (w / 2 - vanish) * t);
      const y = (t) => n(horizon + (h - horizon) * t);
      parts.push(`<line x1="${x(a)}" y1="${y(a)}" x2="${x(b)}" y2="${y(b)}" stroke="#f4f1de" stroke-width="${n(h * (0.005 + 0.02 * b))}"/>`);
    }
    return { ...sky("#ef476f", "#ffd6a5"), body: parts.join("") };
  },

  sound(random, w, h) {
    const parts = [];
    const cx = w / 2;
    const cy = h / 2;
    for (let i = 1; i <= 5; i++) {
      const r = (h * i) / 11;
      parts.push(`<circle cx="${n(cx)}" cy="${n(cy)}" r="${n(r)}" fill="none" stroke="#caffbf" stroke-opacity="${n(1 - i * 0.15)}" stroke-width="${n(h * 0.03)}"/>`);
    }
    parts.push(`<circle cx="${n(cx)}" cy="${n(cy)}" r="${n(h * 0.06)}" fill="#caffbf"/>`);
    return { ...sky("#014f86", "#2a9d8f"), body: parts.join("") };
  },
};

// The picture of one game as SVG, of the given size.
export function gameSvg(id, { width, height }) {
  const game = GAMES[id];
  if (!game) throw new Error(`no picture for ${id}`);
  const scene = SCENES[game.scene](randomFor(`${id}:${width}x${height}`), width, height);
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">` +
    `<defs>${scene.defs}</defs><rect width="${width}" height="${height}" fill="url(#s)"/>${scene.body}</svg>`
  );
}

// Luanti's picture is a drawing of our own in SVG: a cube of three lit faces.
export function luantiSvg() {
  return [
    '<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">',
    '<rect width="128" height="128" rx="16" fill="#1d2b3a"/>',
    '<polygon points="64,18 106,40 64,62 22,40" fill="#7ccf62"/>',
    '<polygon points="22,40 64,62 64,110 22,88" fill="#8a5a33"/>',
    '<polygon points="106,40 64,62 64,110 106,88" fill="#6b4426"/>',
    '<polygon points="22,40 64,62 64,72 22,50" fill="#5da84a"/>',
    '<polygon points="106,40 64,62 64,72 106,50" fill="#4b8a3b"/>',
    "</svg>",
    "",
  ].join("");
}
