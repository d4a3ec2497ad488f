// The product mark: three vertical rounded bars on a round badge, and the wordmark beside it.

export type MarkVariant = "sunset" | "ink" | "outline" | "white";

interface BarGeometry {
  width: number;
  gap: number;
  side: number;
  centre: number;
}

// Drawn sizes; other sizes scale linearly between the nearest two (relative to the size), and
// beyond the ends by the nearest one's proportions.
const LISTED: readonly (readonly [number, BarGeometry])[] = [
  [16, { width: 1.5, gap: 1.5, side: 5, centre: 8.4 }],
  [32, { width: 3, gap: 2.7, side: 9.9, centre: 16.8 }],
  [56, { width: 5, gap: 4.5, side: 17.4, centre: 29.4 }],
  [120, { width: 10, gap: 9, side: 37.2, centre: 63 }],
];

export function markGeometry(size: number): BarGeometry {
  const scaled = (g: BarGeometry, from: number): BarGeometry => ({
    width: (g.width / from) * size,
    gap: (g.gap / from) * size,
    side: (g.side / from) * size,
    centre: (g.centre / from) * size,
  });
  const exact = LISTED.find(([listed]) => listed === size);
  if (exact) return exact[1];
  const first = LISTED[0];
  const last = LISTED[LISTED.length - 1];
  if (size <= first[0]) return scaled(first[1], first[0]);
  if (size >= last[0]) return scaled(last[1], last[0]);
  for (let i = 1; i < LISTED.length; i++) {
    const [hiSize, hi] = LISTED[i];
    if (size > hiSize) continue;
    const [loSize, lo] = LISTED[i - 1];
    const t = (size - loSize) / (hiSize - loSize);
    const rel = (key: keyof BarGeometry) => (lo[key] / loSize + (hi[key] / hiSize - lo[key] / loSize) * t) * size;
    return { width: rel("width"), gap: rel("gap"), side: rel("side"), centre: rel("centre") };
  }
  return scaled(last[1], last[0]);
}

const COLOURS: Record<MarkVariant, { badge: string; bars: string; stroke?: string }> = {
  sunset: { badge: "url(#brisel-sunset)", bars: "#fff" },
  ink: { badge: "rgb(var(--fg))", bars: "rgb(var(--bg))" },
  outline: { badge: "none", bars: "rgb(var(--fg))", stroke: "rgb(var(--fg))" },
  white: { badge: "#fff", bars: "#15132a" },
};

export function ProductMark({ size = 28, variant = "sunset" }: { size?: number; variant?: MarkVariant }) {
  const g = markGeometry(size);
  const c = COLOURS[variant];
  const mid = size / 2;
  const bars = [
    { x: mid - g.width * 1.5 - g.gap, h: g.side },
    { x: mid - g.width / 2, h: g.centre },
    { x: mid + g.width / 2 + g.gap, h: g.side },
  ];
  return (
    <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden="true" focusable="false">
      {variant === "sunset" && (
        <defs>
          <linearGradient id="brisel-sunset" x1="0" y1="0" x2="1" y2="1">
            <stop offset="0%" stopColor="#ff8a5b" />
            <stop offset="60%" stopColor="rgb(var(--pink))" />
            <stop offset="100%" stopColor="#7a4bff" />
          </linearGradient>
        </defs>
      )}
      <circle cx={mid} cy={mid} r={c.stroke ? mid - 0.75 : mid} fill={c.badge} stroke={c.stroke} strokeWidth={c.stroke ? 1.5 : 0} />
      {bars.map((b, i) => (
        <rect key={i} x={b.x} y={mid - b.h / 2} width={g.width} height={b.h} rx={g.width / 2} fill={c.bars} />
      ))}
    </svg>
  );
}

export function wordmarkSpacing(size: number): string {
  if (size >= 56) return "-0.045em";
  if (size >= 32) return "-0.04em";
  return "-0.035em";
}

/** The mark with the product name in bold beside it. */
export function Wordmark({ size = 28, variant = "sunset" }: { size?: number; variant?: MarkVariant }) {
  return (
    <span style={{ display: "inline-flex", alignItems: "center", gap: size * 0.3 }}>
      <ProductMark size={size} variant={variant} />
      <span className="wordmark" style={{ fontSize: size * 0.72, letterSpacing: wordmarkSpacing(size) }}>
        Brisel
      </span>
    </span>
  );
}
