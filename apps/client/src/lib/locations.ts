// Where our locations are: PoP names such as "fra", "FRA-2" or "ams 3" become a city with its
// country (for the flag) and its coordinates (for the boost map).

export interface City {
  city: string;
  country: string; // two lower-case letters, the flag's file name
  lat: number;
  lon: number;
}

function city(name: string, country: string, lat: number, lon: number): City {
  return { city: name, country, lat, lon };
}

const AMSTERDAM = city("Amsterdam", "nl", 52.37, 4.9);
const STOCKHOLM = city("Stockholm", "se", 59.33, 18.07);
const BUCHAREST = city("Bucharest", "ro", 44.43, 26.1);
const PARIS = city("Paris", "fr", 48.86, 2.35);
const CHICAGO = city("Chicago", "us", 41.88, -87.63);
const DALLAS = city("Dallas", "us", 32.78, -96.8);
const BUENOS_AIRES = city("Buenos Aires", "ar", -34.6, -58.38);
const SAO_PAULO = city("São Paulo", "br", -23.55, -46.63);
const SEOUL = city("Seoul", "kr", 37.57, 126.98);
const JAKARTA = city("Jakarta", "id", -6.21, 106.85);
const OSAKA = city("Osaka", "jp", 34.69, 135.5);
const LONDON = city("London", "gb", 51.51, -0.13);
const TOKYO = city("Tokyo", "jp", 35.68, 139.69);
const SINGAPORE = city("Singapore", "sg", 1.35, 103.82);
const TORONTO = city("Toronto", "ca", 43.65, -79.38);

// Location codes; several codes can name one city.
export const LOCATIONS: Readonly<Record<string, City>> = {
  ams: AMSTERDAM,
  arn: STOCKHOLM,
  sto: STOCKHOLM,
  ath: city("Athens", "gr", 37.98, 23.73),
  atl: city("Atlanta", "us", 33.75, -84.39),
  bcn: city("Barcelona", "es", 41.39, 2.17),
  ber: city("Berlin", "de", 52.52, 13.4),
  bkk: city("Bangkok", "th", 13.76, 100.5),
  blr: city("Bangalore", "in", 12.97, 77.59),
  bog: city("Bogotá", "co", 4.71, -74.07),
  bom: city("Mumbai", "in", 19.08, 72.88),
  bos: city("Boston", "us", 42.36, -71.06),
  bru: city("Brussels", "be", 50.85, 4.35),
  bud: city("Budapest", "hu", 47.5, 19.04),
  buh: BUCHAREST,
  otp: BUCHAREST,
  cdg: PARIS,
  par: PARIS,
  chi: CHICAGO,
  ord: CHICAGO,
  cph: city("Copenhagen", "dk", 55.68, 12.57),
  dal: DALLAS,
  dfw: DALLAS,
  del: city("Delhi", "in", 28.61, 77.21),
  den: city("Denver", "us", 39.74, -104.99),
  dub: city("Dublin", "ie", 53.35, -6.26),
  dus: city("Düsseldorf", "de", 51.23, 6.77),
  dxb: city("Dubai", "ae", 25.2, 55.27),
  eze: BUENOS_AIRES,
  bue: BUENOS_AIRES,
  fra: city("Frankfurt", "de", 50.11, 8.68),
  gru: SAO_PAULO,
  sao: SAO_PAULO,
  hel: city("Helsinki", "fi", 60.17, 24.94),
  hkg: city("Hong Kong", "hk", 22.32, 114.17),
  hou: city("Houston", "us", 29.76, -95.37),
  iad: city("Ashburn", "us", 39.04, -77.49),
  icn: SEOUL,
  sel: SEOUL,
  ist: city("Istanbul", "tr", 41.01, 28.98),
  jkt: JAKARTA,
  cgk: JAKARTA,
  jnb: city("Johannesburg", "za", -26.2, 28.05),
  kix: OSAKA,
  osa: OSAKA,
  las: city("Las Vegas", "us", 36.17, -115.14),
  lax: city("Los Angeles", "us", 34.05, -118.24),
  lhr: LONDON,
  lon: LONDON,
  lim: city("Lima", "pe", -12.05, -77.04),
  lis: city("Lisbon", "pt", 38.72, -9.14),
  mad: city("Madrid", "es", 40.42, -3.7),
  man: city("Manchester", "gb", 53.48, -2.24),
  mel: city("Melbourne", "au", -37.81, 144.96),
  mex: city("Mexico City", "mx", 19.43, -99.13),
  mia: city("Miami", "us", 25.76, -80.19),
  mil: city("Milan", "it", 45.46, 9.19),
  mrs: city("Marseille", "fr", 43.3, 5.37),
  nrt: TOKYO,
  tyo: TOKYO,
  nyc: city("New York", "us", 40.71, -74.01),
  osl: city("Oslo", "no", 59.91, 10.75),
  per: city("Perth", "au", -31.95, 115.86),
  phx: city("Phoenix", "us", 33.45, -112.07),
  prg: city("Prague", "cz", 50.08, 14.44),
  scl: city("Santiago", "cl", -33.45, -70.67),
  sea: city("Seattle", "us", 47.61, -122.33),
  sfo: city("San Francisco", "us", 37.77, -122.42),
  sgp: SINGAPORE,
  sin: SINGAPORE,
  sjc: city("San Jose", "us", 37.34, -121.89),
  sof: city("Sofia", "bg", 42.7, 23.32),
  syd: city("Sydney", "au", -33.87, 151.21),
  tlv: city("Tel Aviv", "il", 32.09, 34.78),
  tpe: city("Taipei", "tw", 25.03, 121.57),
  vie: city("Vienna", "at", 48.21, 16.37),
  waw: city("Warsaw", "pl", 52.23, 21.01),
  yto: TORONTO,
  yyz: TORONTO,
  yul: city("Montreal", "ca", 45.5, -73.57),
  yvr: city("Vancouver", "ca", 49.28, -123.12),
  zrh: city("Zurich", "ch", 47.38, 8.54),
};

const BY_CITY_NAME: ReadonlyMap<string, City> = new Map(
  Object.values(LOCATIONS).map((entry) => [entry.city.toLowerCase(), entry]),
);

export const UNNAMED_LOCATION = "Unnamed location";

export interface LocationName {
  text: string; // what to show
  place: City | null; // null: not a known location (shown with a globe)
}

// A code and an optional number of up to three digits at the end, with an optional space or
// hyphen before it: "fra-2" is fra and 2, "ams3" is ams and 3.
const NAME_PARTS = /^(.*?)(?:[ -]?(\d{1,3}))?$/;

export function findLocation(code: string): City | null {
  return Object.hasOwn(LOCATIONS, code) ? LOCATIONS[code] : (BY_CITY_NAME.get(code) ?? null);
}

export function locationName(name: string): LocationName {
  const trimmed = name.trim();
  if (trimmed === "") return { text: UNNAMED_LOCATION, place: null };
  const [, code, digits] = NAME_PARTS.exec(trimmed.toLowerCase()) ?? [];
  const place = findLocation(code ?? "");
  if (!place) return { text: name, place: null };
  const number = digits === undefined ? 0 : Number(digits);
  return { text: number > 1 ? `${place.city} ${number}` : place.city, place };
}
