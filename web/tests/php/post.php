<?php
// Reports the size and MD5 of the request body.
header("Content-Type: text/plain");
$body = file_get_contents("php://input");
echo strlen($body) . " " . md5($body) . "\n";
