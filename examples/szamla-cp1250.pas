{ Számla nyomtatása – árvíztûrõ tükörfúrógép }
program Szamla;
const Fejlec = 'Összesen fizetendõ: ';
begin
  WriteLn(Fejlec, 'Õszi szüret, Ühüm');
end.
