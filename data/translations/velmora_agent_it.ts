<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it" sourcelanguage="en">
<context>
    <name>agent</name>
    <message>
        <source>Online</source>
        <extracomment>Tray tooltip after the product name while the service link is up</extracomment>
        <translation>Connesso</translation>
    </message>
    <message>
        <source>Offline</source>
        <extracomment>Tray tooltip after the product name while the service link is down</extracomment>
        <translation>Disconnesso</translation>
    </message>
    <message>
        <source>About</source>
        <extracomment>The one entry of the tray icon's context menu</extracomment>
        <translation>Informazioni</translation>
    </message>
</context>
<context>
    <name>appl_about</name>
    <message>
        <source>About</source>
        <extracomment>Title of the About window</extracomment>
        <translation>Informazioni</translation>
    </message>
    <message>
        <source>Name</source>
        <extracomment>Label before the product name</extracomment>
        <translation>Nome</translation>
    </message>
    <message>
        <source>Version</source>
        <extracomment>Label before the version number</extracomment>
        <translation>Versione</translation>
    </message>
</context>
<context>
    <name>msgDialog</name>
    <message>
        <source>Error</source>
        <extracomment>Title of a service message of level error</extracomment>
        <translation>Errore</translation>
    </message>
    <message>
        <source>Warning</source>
        <extracomment>Title of a service message of level warning</extracomment>
        <translation>Avviso</translation>
    </message>
    <message>
        <source>Information</source>
        <extracomment>Title of any other service message</extracomment>
        <translation>Informazione</translation>
    </message>
</context>
<context>
    <name>notify</name>
    <message>
        <source>Your session will end soon</source>
        <extracomment>Title of the desktop notification shown when the idle limit is close</extracomment>
        <translation>La sessione terminerà a breve</translation>
    </message>
    <message>
        <source>You have been inactive for too long. Your session will end at %1 (in %2 min) unless you resume working. Save your work.</source>
        <extracomment>Body of the idle notification; %1 is the end time (HH:MM), %2 the minutes until then</extracomment>
        <translation>Sei rimasto inattivo troppo a lungo. La sessione terminerà alle %1 (tra %2 min) se non riprendi a lavorare. Salva il tuo lavoro.</translation>
    </message>
    <message>
        <source>Session time almost over</source>
        <extracomment>Title of the desktop notification shown when the maximum session length is close</extracomment>
        <translation>Tempo di sessione quasi esaurito</translation>
    </message>
    <message>
        <source>Your session reaches its maximum length and will end at %1 (in %2 min). Save your work now.</source>
        <extracomment>Body of the session notification; %1 is the end time (HH:MM), %2 the minutes until then</extracomment>
        <translation>La sessione raggiunge la durata massima e terminerà alle %1 (tra %2 min). Salva subito il tuo lavoro.</translation>
    </message>
    <message>
        <source>%1 more minutes</source>
        <extracomment>Label of the action and button that ask for more time; %1 is the number of minutes</extracomment>
        <translation>Altri %1 minuti</translation>
    </message>
    <message>
        <source>No more time</source>
        <extracomment>Title of the notice shown when the request for more time was refused; the body is the service's reason</extracomment>
        <translation>Nessun tempo in più</translation>
    </message>
</context>
<context>
    <name>countdown</name>
    <message>
        <source>You have been inactive: your session ends in %1 s. Unsaved work will be lost. Move the mouse or press a key to stay.</source>
        <extracomment>Countdown window of the idle limit; %1 is the seconds left</extracomment>
        <translation>Sei stato inattivo: la sessione termina tra %1 s. Il lavoro non salvato andrà perso. Muovi il mouse o premi un tasto per restare.</translation>
    </message>
    <message>
        <source>Your session ends in %1 s. Unsaved work will be lost.</source>
        <extracomment>Countdown window of the maximum session; %1 is the seconds left</extracomment>
        <translation>La sessione termina tra %1 s. Il lavoro non salvato andrà perso.</translation>
    </message>
</context>
</TS>
