<?php
// Lists the environment the page was started with, one NAME=value a line.
header("Content-Type: text/plain");
$env = getenv();
ksort($env);
foreach ($env as $name => $value)
    echo "$name=$value\n";
echo "GET:" . json_encode($_GET) . "\n";
