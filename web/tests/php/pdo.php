<?php
// Reads the rows of table pdo_t through the data source the server names.
header("Content-Type: text/plain");
$db = new PDO(getenv("PDO_DSN"));
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
$q = $db->prepare("SELECT id, name FROM pdo_t WHERE name <> ? ORDER BY id");
$q->execute([$_GET["skip"] ?? ""]);
foreach ($q as $row)
    echo $row["id"] . ":" . $row["name"] . "\n";
