<?php
// Import page of the demo: a document becomes fax pages (pagein), a text or a WAV
// file becomes a prompt (promptload, soundload). Uploads are kept in the server's
// private temporary folder, the only place the import programs take files from.
$tmp = rtrim(getenv('TMPDIR') ?: sys_get_temp_dir(), '/');
$name = preg_replace('/[^A-Za-z0-9_-]/', '', $_POST['name'] ?? '');
if ($name === '') $name = 'import';
$note = '';

function keep_upload($field, $tmp) {
    if (empty($_FILES[$field]) || $_FILES[$field]['error'] !== UPLOAD_ERR_OK) return null;
    $path = tempnam($tmp, 'upload-');
    if ($path === false || !move_uploaded_file($_FILES[$field]['tmp_name'], $path)) return null;
    return $path;
}

$what = $_POST['what'] ?? '';
if ($what === 'fax') {
    $file = keep_upload('document', $tmp);
    if ($file === null) {
        $note = 'Kein Dokument erhalten.';
    } else {
        // pagein answers the browser itself and sends it back here.
        header('Status: 302 Found');
        header('Location: /cgi-bin/pagein.exe?file=' . rawurlencode($file) . '&dest=' .
               rawurlencode("/fax.out/$name.tif") . '&redir=/import.php');
        exit;
    }
} elseif ($what === 'sound') {
    $file = keep_upload('sound', $tmp);
    $ini = parse_ini_file(getenv('OBP_FILENAME'), true, INI_SCANNER_RAW);
    $record = rtrim($ini['tts']['pcm_record'] ?? '', '/');
    if ($file === null || $record === '') {
        $note = 'Keine Datei erhalten.';
    } else {
        // soundload answers as a CGI program (its text after the head) and with its exit code.
        putenv("file=$file");
        putenv("dest=$record/$name.pcm");
        $out = [];
        exec(escapeshellarg(getenv('CGI-BIN') . '/soundload.exe') . ' </dev/null', $out, $rc);
        $text = array_slice($out, (int)array_search('', $out, true) + 1);
        $note = $rc === 0 ? "Ansage $name.pcm gespeichert." : htmlspecialchars(implode(' ', $text));
        if (is_file($file)) unlink($file);
    }
}
if (isset($_GET['pages'])) $note = 'Fax mit ' . intval($_GET['pages']) . ' Seite(n) gespeichert.';
if (($_GET['tts'] ?? '') === 'generate') $note = 'Ansage gespeichert.';
?>
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ORVA Demo: Import</title></head>
<body>
<h1>Import</h1>
<p><?= $note ?></p>
<h2>Dokument als Fax (PDF oder TIFF)</h2>
<form method="post" enctype="multipart/form-data">
<input type="hidden" name="what" value="fax">
Name <input name="name" value="brief"> <input type="file" name="document"> <input type="submit" value="Hochladen">
</form>
<h2>Ansage sprechen</h2>
<form method="get" action="/cgi-bin/promptload.exe">
<input type="hidden" name="redir" value="/import.php">
Datei <input name="dest" value="/record/ansage.pcm"><br>
<textarea name="text" rows="3" cols="60">Guten Tag.</textarea><br>
<button name="tts" value="test">Anhören</button> <button name="tts" value="generate">Speichern</button>
</form>
<h2>Ansage aus einer WAV-Datei</h2>
<form method="post" enctype="multipart/form-data">
<input type="hidden" name="what" value="sound">
Name <input name="name" value="ansage"> <input type="file" name="sound"> <input type="submit" value="Hochladen">
</form>
</body></html>
