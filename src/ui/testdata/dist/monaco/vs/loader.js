define("loader", []);
