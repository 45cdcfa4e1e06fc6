/*
 * Holds the words as constant arrays private to this file and exposes each one through a span
 * declared in the header. Callers draw by index and take the range from the span's size, so they
 * need no knowledge of the counts here. The entries are views of string literals, so a word or a
 * part of one stays valid for the whole run. A changed list must keep its declared size, the sizes
 * in the tests and the letters-only, no-repeats rule in step.
 */
#include "namer/words.h"

#include <array>

namespace yolvanex::namer {
namespace {

// With more words than the declared 192 this does not compile, but with fewer it does, and the
// rest become empty strings that could be drawn as words. Changing the count also touches the
// tests, which expect 192 here and in a 257 % 192 index. "cheerful" must stay, as a test looks it
// up. The order is not strictly alphabetical ("zesty" precedes "zealous"), so a binary search
// would not work.
constexpr std::array<std::string_view, 192> kAdjectiveWords = {
    "active",    "airy",     "ancient",   "ashy",    "autumn",    "azure",    "bouncy",
    "breezy",    "bright",   "brisk",     "calm",    "celestial", "cheerful", "chilly",
    "clean",     "clever",   "cloudy",    "cozy",    "crafty",    "crisp",    "curious",
    "dainty",    "daring",   "dawn",      "deep",    "dewy",      "dim",      "diverse",
    "eager",     "early",    "easy",      "elastic", "electric",  "elegant",  "fair",
    "fancy",     "fast",     "fearless",  "fine",    "floral",    "flying",   "forest",
    "fresh",     "frosty",   "gentle",    "golden",  "good",      "grand",    "great",
    "green",     "groovy",   "happy",     "harvest", "hazy",      "heavenly", "hidden",
    "high",      "hollow",   "honest",    "icy",     "ideal",     "inner",    "jade",
    "jolly",     "joyful",   "jumbo",     "keen",    "kind",      "large",    "late",
    "leafy",     "lemon",    "light",     "little",  "lively",    "lonely",   "lucky",
    "magic",     "marble",   "matte",     "mellow",  "merry",     "midnight", "mighty",
    "milky",     "misty",    "modern",    "modest",  "mossy",     "mystic",   "mythic",
    "neat",      "new",      "noble",     "noisy",   "normal",    "novel",    "oceanic",
    "olive",     "opal",     "open",      "orange",  "pale",      "peaceful", "peachy",
    "perfect",   "petite",   "pine",      "placid",  "plain",     "plum",     "plush",
    "polite",    "proud",    "purple",    "quick",   "quiet",     "rare",     "ready",
    "red",       "rested",   "rich",      "right",   "ripe",      "robin",    "rocky",
    "rosy",      "round",    "royal",     "rustic",  "sage",      "salty",    "serene",
    "shady",     "sharp",    "shiny",     "shy",     "silky",     "silver",   "simple",
    "sleek",     "sleepy",   "slow",      "small",   "smart",     "smooth",   "soft",
    "solar",     "solid",    "sparkling", "spring",  "square",    "starry",   "steel",
    "still",     "stormy",   "strange",   "strong",  "summer",    "sunny",    "swift",
    "sweet",     "tall",     "tender",    "teal",    "thrifty",   "tidy",     "tiny",
    "tough",     "tranquil", "trim",      "true",    "twilight",  "ultra",    "united",
    "urban",     "velvet",   "vivid",     "warm",    "wavy",      "weird",    "wet",
    "whimsical", "white",    "wild",      "wise",    "witty",     "wooden",   "worldly",
    "young",     "zesty",    "zealous"};

// Combined with the adjectives this gives 192 * 213 = 40896 pairs, but cutting makes some of them
// equal: at 12 bytes "celestial" followed by "bamboo", "banana", "basil" or "bay" is
// "celestial_ba" each time. The longest pairs, such as "celestial_eucalyptus" with 20 bytes,
// exceed even the default limit of 16. Words such as "lemon" and "olive" are adjectives too;
// uniqueness is checked only within a list.
constexpr std::array<std::string_view, 213> kNounWords = {
    "amber",    "apple",      "apricot",   "autumn",  "avocado",   "bamboo",    "banana",
    "basil",    "bay",        "bean",      "bee",     "berry",     "birch",     "blossom",
    "blue",     "breeze",     "brook",     "butter",  "cactus",    "caramel",   "cedar",
    "cheese",   "cherry",     "chestnut",  "chili",   "chive",     "citrus",    "clay",
    "cloud",    "clover",     "cocoa",     "coffee",  "coriander", "cotton",    "creek",
    "crow",     "daisy",      "dandelion", "dawn",    "deer",      "delta",     "dew",
    "dill",     "dove",       "dust",      "eagle",   "earth",     "elder",     "elm",
    "ember",    "eucalyptus", "falcon",    "fern",    "fig",       "finch",     "flame",
    "flax",     "fog",        "forest",    "fox",     "frost",     "galaxy",    "garlic",
    "gem",      "ghost",      "ginger",    "glacier", "goose",     "grain",     "grape",
    "grass",    "hazel",      "heather",   "honey",   "iceberg",   "indigo",    "iris",
    "ivy",      "jade",       "jasmine",   "jelly",   "juniper",   "kite",      "kiwi",
    "lagoon",   "lake",       "lamb",      "lantern", "lavender",  "leaf",      "lemon",
    "lichen",   "lilac",      "lily",      "lime",    "lynx",      "maple",     "marble",
    "marsh",    "meadow",     "mint",      "mist",    "monkey",    "moon",      "moss",
    "mountain", "mushroom",   "nebula",    "nectar",  "night",     "nova",      "nutmeg",
    "oat",      "ocean",      "olive",     "onyx",    "opal",      "orange",    "orchid",
    "otter",    "owl",        "palm",      "panther", "papaya",    "parsley",   "peach",
    "peanut",   "pear",       "pebble",    "penguin", "pepper",    "pesto",     "phoenix",
    "pine",     "pizza",      "plum",      "pollen",  "pond",      "poplar",    "porch",
    "potato",   "prairie",    "pyrite",    "quartz",  "rabbit",    "rain",      "raven",
    "rice",     "river",      "road",      "robin",   "rock",      "rose",      "ruby",
    "sage",     "salmon",     "salt",      "sand",    "sassafras", "sea",       "seal",
    "sequoia",  "shadow",     "shark",     "sheep",   "silk",      "sky",       "smoke",
    "snow",     "spark",      "sparrow",   "spice",   "spruce",    "squirrel",  "star",
    "stone",    "strawberry", "stream",    "summer",  "sun",       "sunflower", "swallow",
    "swift",    "syrup",      "talus",     "tea",     "thunder",   "thymus",    "tiger",
    "titan",    "toast",      "tomato",    "tree",    "tulip",     "turnip",    "valley",
    "vapor",    "velvet",     "viper",     "violet",  "walnut",    "water",     "willow",
    "wind",     "wine",       "winter",    "wolf",    "wren",      "yarrow",    "yam",
    "yew",      "yogurt",     "zephyr"};

// The second half of role names. The longest words have 11 letters, so a role of up to 4 letters
// fits the default 16 bytes whole (4 + 1 + 11), while "cache_dragonfruit" is one byte over and
// cannot come out complete. A longer word here would move that border.
constexpr std::array<std::string_view, 44> kFruitWords = {
    "apple",       "apricot",    "avocado",     "banana",    "berry",      "blackberry",
    "blueberry",   "cherry",     "coconut",     "cranberry", "currant",    "date",
    "dragonfruit", "elderberry", "fig",         "grape",     "grapefruit", "guava",
    "jackfruit",   "kiwi",       "kumquat",     "lemon",     "lime",       "lingonberry",
    "lychee",      "mango",      "maple",       "melon",     "mulberry",   "nectarine",
    "orange",      "papaya",     "passion",     "peach",     "pear",       "persimmon",
    "pineapple",   "plum",       "pomegranate", "quince",    "raspberry",  "strawberry",
    "tangerine",   "watermelon"};

// Used on their own as names, without a prefix. Lengths run from "ox" with 2 letters to
// "hummingbird" with 11, so each fits the default 16 bytes even with a suffix of four: 11 + 1 + 4
// = 16.
constexpr std::array<std::string_view, 113> kAnimalWords = {
    "badger",    "bat",         "bear",      "bee",       "beetle",     "buffalo",  "butterfly",
    "camel",     "cat",         "cheetah",   "chickadee", "coyote",     "crab",     "crane",
    "crocodile", "crow",        "deer",      "dolphin",   "dove",       "duck",     "eagle",
    "elk",       "ferret",      "finch",     "fish",      "flamingo",   "fox",      "frog",
    "gazelle",   "gecko",       "goose",     "hare",      "hawk",       "hedgehog", "heron",
    "horse",     "hummingbird", "hyena",     "jackal",    "jellyfish",  "kangaroo", "kingfisher",
    "kite",      "koala",       "ladybug",   "leopard",   "lion",       "lizard",   "llama",
    "lobster",   "lynx",        "manta",     "meerkat",   "mongoose",   "monkey",   "moose",
    "moth",      "mouse",       "newt",      "ocelot",    "octopus",    "otter",    "owl",
    "ox",        "panda",       "panther",   "parrot",    "peacock",    "pelican",  "penguin",
    "platypus",  "porpoise",    "puma",      "python",    "quail",      "rabbit",   "raccoon",
    "raven",     "reindeer",    "rhino",     "robin",     "seal",       "shark",    "sheep",
    "shrimp",    "skunk",       "sloth",     "snail",     "snake",      "sparrow",  "spider",
    "squid",     "squirrel",    "starling",  "stork",     "swallow",    "swan",     "tiger",
    "toad",      "tortoise",    "toucan",    "turkey",    "turtle",     "viper",    "wasp",
    "whale",     "wolf",        "wolverine", "wombat",    "woodpecker", "wren",     "yak",
    "zebra"};

// Follow "yol_" or "vex_" and also serve as names on their own. With such a prefix, 12 letters
// just fill the default 16 bytes, as in "yol_mossyboulder". "sunrisewillow" has 13 and loses its
// last letter there, so longer additions would be cut as well.
constexpr std::array<std::string_view, 86> kCompoundWords = {
    "aurorawave",  "azureridge",   "breezyhill",    "brightfern",  "calmwhisper", "cedarwind",
    "cloudberry",  "coralreef",    "crispthunder",  "dancingleaf", "dawnbreaker", "dewywillow",
    "dreamforge",  "emberglow",    "everglade",     "fableforge",  "frostpetal",  "gentlebee",
    "goldenfox",   "happyfern",    "heartwood",     "hiddenbrook", "icefrog",     "jasperglow",
    "jollyrobin",  "kindledawn",   "lavenderock",   "lemonbreeze", "luckycreek",  "magicmaple",
    "marbledust",  "mellowstone",  "midnightfox",   "mightyoak",   "milkyway",    "mossyboulder",
    "nectarhive",  "oceansong",    "oldmountain",   "opalspring",  "orchidstorm", "pacificpine",
    "paradisebay", "pebblelane",   "pinewatch",     "plumvalley",  "rainbirch",   "ravenscar",
    "riverseed",   "rockrose",     "rosemist",      "rubyquill",   "sageshore",   "saltyharbor",
    "shadowreef",  "sapphiresky",  "seashellpark",  "silvermist",  "smokymeadow", "softpeak",
    "solargarden", "sparkshade",   "spicemist",     "springcreek", "starrypine",  "stonefox",
    "stormwatch",  "summerswan",   "sunrisewillow", "swiftriver",  "tallpine",    "tealcorner",
    "thornbird",   "tinypoppy",    "truedusk",      "twilightowl", "urbanlake",   "velvetfox",
    "vividleaf",   "walkingcoast", "warmwave",      "waternymph",  "wildmint",    "windsail",
    "wiseviper",   "zenstone"};

// Matched against the caller's text rather than drawn: " DB " gives "db", while "ops" is not
// listed and gives "web". An entry must be lower-case and without blanks, since the request is
// brought to that form before it is compared. The words are sorted by length, then alphabetically.
constexpr std::array<std::string_view, 22> kRoleWords = {
    "ci",  "db",  "qa",  "api",  "app",  "cdn",  "dev",  "ftp",   "img",   "job",    "ssh",
    "stg", "uat", "web", "demo", "mail", "prod", "stat", "cache", "stage", "backup", "worker"};

}  // namespace

// A const at namespace scope is normally private to its file. The extern declaration in the
// included header is what lets other files link to this one, so that include must stay.
const std::span<const std::string_view> kAdjectives = kAdjectiveWords;
// The span is built from a constant array in a constant expression, so it is ready before any
// start-up code runs and can be used from other files' initializers.
const std::span<const std::string_view> kNouns = kNounWords;
// Copying a span copies only a pointer and a count, never the words.
const std::span<const std::string_view> kFruits = kFruitWords;
// The array's length is no longer part of the type here, so adding an animal changes nothing in
// the header.
const std::span<const std::string_view> kAnimals = kAnimalWords;
// Index 0 is "aurorawave", the base that scripted draws of 0 produce in the tests.
const std::span<const std::string_view> kCompounds = kCompoundWords;
// Callers search this one by word, so its order has no effect on the result.
const std::span<const std::string_view> kRoles = kRoleWords;

}  // namespace yolvanex::namer
